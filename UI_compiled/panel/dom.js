// Making elements. Nothing here looks an element up: the view does that.

// A new `tag` element with `properties` (className, textContent, type, ...;
// `dataset` and `attributes` are objects of their own) and `children`.
export function make(tag, properties = {}, ...children) {
  const element = document.createElement(tag);
  const { dataset = {}, attributes = {}, ...rest } = properties;
  Object.assign(element, rest);
  Object.assign(element.dataset, dataset);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  element.append(...children);
  return element;
}

// A Remove button for one entry of a list the writer edits: it takes `item`
// out, then runs `removed`.
export function removeButton(item, removed) {
  const remove = make('button', { type: 'button', className: 'small ghost', textContent: 'Remove' });
  remove.addEventListener('click', () => {
    item.remove();
    removed();
  });
  return remove;
}
