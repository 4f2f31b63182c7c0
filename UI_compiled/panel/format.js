// Times and money as the panel shows them, in the writer's local time.

const monthNames = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export const twoDigits = (number) => String(number).padStart(2, '0');

// "14:05:09".
export function clockTime(date) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map(twoDigits).join(':');
}

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "14:05" today, "Dec 18 14:05" on another day.
export function journalTime(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  const time = `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
  return sameLocalDay(date, new Date()) ? time : `${monthNames[date.getMonth()]} ${date.getDate()} ${time}`;
}

// "Dec 18 2026, 14:05:09".
export function fullTime(iso) {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return `${monthNames[date.getMonth()]} ${date.getDate()} ${date.getFullYear()}, ${clockTime(date)}`;
}

export const money = (value) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(2) : '');
