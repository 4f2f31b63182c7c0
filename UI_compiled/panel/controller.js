// Wires the settings model to the view: START checks the form's record and
// sends it, or marks what keeps it back; Save options keeps the options
// record; every edit of a setting updates the unsaved mark, the marks of the
// problems it mends and the note that a running bot keeps its settings.

import { answerProblems, defaultForm, optionsRecord, problems, savable, toForm, toRecord } from './settings.js';

export class Controller {
  // `call` and `run` reach the program's operations (`run` shows a refusal
  // rather than throwing it); `botState` and `notifications` are the
  // action bar's light and the Notifications section.
  constructor(view, { call, run, botState, notifications }) {
    Object.assign(this, { view, call, run, botState, notifications });
    const el = view.el;
    // The options as last saved or restored, to tell unsaved changes by.
    this.savedSnapshot = '';
    // The record the running bot was started with.
    this.startedRecord = null;
    // Once saved options are in (or known to be none), a list that arrives
    // keeps its choice rather than starting fully chosen.
    this.defaultsChosen = false;
    // Who kept the last START back, and the fields the program refused,
    // which the page's own checks cannot clear.
    this.refusal = 'page';
    this.refusedByProgram = new Set();
    this.updateLink = null;

    view.showForm(defaultForm);
    view.bindSettingsEdits((target) => this.edited(target), () => this.changed());
    el.start.addEventListener('click', () => this.start());
    el.stop.addEventListener('click', () => run('close_bot'));
    el.status.addEventListener('click', () => run('check_bot_status'));
    el.saveOptions.addEventListener('click', () => this.save());
    // An empty box changes no setting.
    el.addMessage.addEventListener('click', () => view.messages.add('', true));
    el.clearCache.addEventListener('click', async () => {
      if (await view.confirmed(el.confirmClear)) run('clearBotCache');
    });
    el.updateDownload.addEventListener('click', () => {
      if (typeof this.updateLink === 'string') run('start_update_download', this.updateLink);
    });
  }

  options() {
    return JSON.stringify(optionsRecord(this.view.readForm()));
  }

  noteChange() {
    this.view.el.saveOptions.classList.toggle('unsaved', this.options() !== this.savedSnapshot);
  }

  // A running bot keeps the record it was started with; a setting changed
  // meanwhile is said to wait for the next START.
  showNextStartNote() {
    const changed = this.startedRecord !== null && JSON.stringify(toRecord(this.view.readForm())) !== this.startedRecord;
    this.view.el.nextStartNote.hidden = !(this.botState.running && changed);
  }

  edited(target) {
    this.noteChange();
    this.clearProblemAt(target);
    this.showNextStartNote();
  }

  changed() {
    this.noteChange();
    this.showNextStartNote();
  }

  // A marked field's problem goes once the writer changes that field, and so
  // does every other that the change put right (a minimum lowered below the
  // marked maximum); nothing new is marked before the next START, which
  // judges the whole record again. A field the program refused is the
  // program's to judge, so only a change of its own clears it.
  clearProblemAt(target) {
    const view = this.view;
    const changed = view.changedField(target);
    if (changed !== null) {
      view.clearField(changed);
      this.refusedByProgram.delete(changed);
    }
    const marked = view.markedFields();
    if (marked.length > 0) {
      const still = new Set(problems(view.readForm()).map(({ field }) => field));
      for (const field of marked) {
        if (!still.has(field) && !this.refusedByProgram.has(field)) view.clearField(field);
      }
    }
    view.showProblemBanner(this.refusal);
  }

  // The marketplace's refusal of the login points at the field to mend; like
  // a field the program refused, the mark goes once the password is changed,
  // or at the next START.
  markRefusedLogin() {
    if (this.view.markField('password', 'the marketplace refused the e-mail or password')) this.refusedByProgram.add('password');
  }

  async start() {
    const view = this.view;
    const form = view.readForm();
    const record = toRecord(form);
    const found = problems(form);
    this.refusal = 'page';
    this.refusedByProgram.clear();
    view.showProblems(found);
    if (found.length > 0) return;
    // A start while a bot runs restarts it, which the writer must mean.
    if (this.botState.running && !(await view.confirmed(view.el.confirmRestart))) return;
    this.startedRecord = JSON.stringify(record);
    this.showNextStartNote();
    try {
      await this.call('open_bot', record);
    } catch (error) {
      view.toastFailure('open_bot', error.message);
      // The program checks the record too, and names the field it refused.
      this.refusal = 'program';
      for (const { field } of view.showProblems(answerProblems(error.message), 'program')) this.refusedByProgram.add(field);
    }
  }

  async save() {
    if (!this.notifications.checkWebhook()) return;
    const done = await this.run('save_selected_options', savable(optionsRecord(this.view.readForm())));
    if (done !== undefined) {
      this.savedSnapshot = this.options();
      this.noteChange();
      this.view.toast('Options saved', 'ok');
    }
  }

  // A vocabulary for the list `key`. A list that arrives before any saved
  // options starts fully chosen, but for the levels, where none means any;
  // saved options restored later replace that choice.
  fillList(key, map) {
    const list = this.view.lists[key];
    list.fill(map);
    if (!this.defaultsChosen && key !== 'levels') list.chooseAll();
  }

  // The options record saved last. It is the settings record itself, so
  // what is restored is exactly what the next START would send.
  restore(record) {
    this.defaultsChosen = true;
    if (record === null || typeof record !== 'object' || Array.isArray(record)) return;
    this.view.showForm(toForm(record));
    this.savedSnapshot = this.options();
    this.noteChange();
  }

  // The saved options are in, or there were none: what the form shows now is
  // what counts as saved.
  optionsLoaded() {
    this.defaultsChosen = true;
    if (this.savedSnapshot === '') this.savedSnapshot = this.options();
    this.noteChange();
  }

  offerUpdate(version, link) {
    this.updateLink = link;
    this.view.showUpdate(version);
  }
}
