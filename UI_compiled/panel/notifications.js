// The Notifications section: which events tell the writer, and how. Its
// fields are settings like any other; here is what the section does itself:
// the page's sound for a bid placed, Send a test and its result.

import { notificationsRecord, webhookProblem } from './settings.js';

export class Notifications {
  constructor(view, run) {
    this.view = view;
    this.el = view.el;
    this.audio = null;
    // The browser lets sound begin only after the writer's first click.
    document.addEventListener('pointerdown', () => { this.audioContext().resume(); }, { once: true });
    this.el.notifyTest.addEventListener('click', () => {
      if (!this.checkWebhook()) return;
      if (this.el.notifySound.checked) this.playBidSound();
      this.showTestResult([{ ok: true, text: 'Sending the test...' }], 'info');
      run('send_test_notification', notificationsRecord(view.readForm()));
    });
  }

  // Marks a webhook URL that cannot be used; true when it can.
  checkWebhook() {
    const problem = webhookProblem(this.el.notifyWebhookUrl.value.trim());
    if (problem === '') return true;
    this.view.pointAt('notifications.webhook_url', problem);
    return false;
  }

  // How the last test went, one line per channel, beside its button: green
  // when every channel took it, red when one did not.
  showTestResult(outcomes, kind) {
    if (!Array.isArray(outcomes)) return;
    const note = this.el.notifyTestResult;
    note.textContent = outcomes.map((outcome) => String(outcome?.text ?? '')).join('\n');
    note.dataset.kind = kind ?? (outcomes.every((outcome) => outcome?.ok === true) ? 'ok' : 'error');
  }

  // A bid the bot placed: the sound, when the writer chose it for bids.
  bidPlaced() {
    if (this.el.notifySound.checked && this.el.notifyBidPlaced.checked) this.playBidSound();
  }

  audioContext() {
    this.audio ??= new AudioContext();
    return this.audio;
  }

  // The bid sound: two short rising tones made here with Web Audio, nothing
  // fetched. Every sound started counts in data-bid-sounds on the page's body.
  playBidSound() {
    const volume = Number(this.el.notifyVolume.value) / 100;
    if (volume <= 0) return;
    const context = this.audioContext();
    const start = context.currentTime;
    const gain = context.createGain();
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.exponentialRampToValueAtTime(volume * 0.5, start + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.35);
    gain.connect(context.destination);
    for (const [frequency, offset] of [[880, 0], [1320, 0.12]]) {
      const tone = context.createOscillator();
      tone.type = 'sine';
      tone.frequency.value = frequency;
      tone.connect(gain);
      tone.start(start + offset);
      tone.stop(start + offset + 0.2);
    }
    document.body.dataset.bidSounds = String(Number(document.body.dataset.bidSounds ?? 0) + 1);
  }
}
