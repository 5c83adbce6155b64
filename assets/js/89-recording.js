// Recording: the pane header's record toggle, export button and recording
// mark, and the two consent dialogs. Both answers travel with the command
// (`confirmed`), so the server never records or exports on a window's word
// alone.

const RECORD_CONSENT_BODY = [
  "Quillmoor will write a transcript of this pane's conversation to a file on this machine: your prompts, the agent's messages, and the tools it runs and what they print, from the start of the conversation and as it goes on, until you stop. ",
  "It is made from the conversation the agent stores itself (Claude Code's, today), so an agent that stores none has nothing to record. ",
  'A transcript stops at 16 MiB, and a conversation already longer than that is cut there. ',
  'It can contain secrets. Quillmoor removes common ones and clips very long output, but that is best effort and not a guarantee. ',
  'Nothing is written into your project and nothing leaves this machine. Recordings older than 30 days are deleted, ',
  'and the oldest go sooner once a project has more than 100 of them or 256 MiB.',
].join('');

const EXPORT_CONSENT_BODY = [
  "Quillmoor will write the whole conversation this pane's agent has stored -- your prompts, the agent's messages, and the tools it runs and what they print -- to a file on this machine, in the same format as a recording. It works whether or not recording is on. ",
  'It can contain secrets. Quillmoor removes common ones and clips very long output, but that is best effort and not a guarantee. ',
  'Nothing is written into your project and nothing leaves this machine. Exports are kept until you delete them yourself. An agent that stores no conversation Quillmoor can read has nothing to export, and nothing is written. A conversation longer than 16 MiB is cut there.',
].join('');

const RECORDING_MARK_TIP =
  "Recording - this pane's agent interaction is being saved as a transcript on this machine. Secrets are removed on a best-effort basis only.";
const STOP_RECORDING_TIP = 'Stop recording this pane. The transcript so far is kept.';

// Turning off, or on once the user has consented, goes at once; the first
// time on asks first.
function setRecording(id, on) {
  if (!id) return;
  if (!on) {
    send({ cmd: 'recordPane', id, recording: false });
    return;
  }
  if (prefs.recordingAcknowledged) {
    send({ cmd: 'recordPane', id, recording: true });
    return;
  }
  confirmDialog({ title: "Record this pane's agent interaction?", body: RECORD_CONSENT_BODY, action: 'Start recording' }, () => {
    prefs = { ...prefs, recordingAcknowledged: true };
    send({ cmd: 'recordPane', id, recording: true, confirmed: true });
  });
}

function toggleRecording(id) {
  const v = paneView(id);
  if (!v || v.kind === 'shell') return;
  setRecording(id, !v.recording);
}

function exportTranscript(id) {
  const v = paneView(id);
  if (!id || (v && v.kind === 'shell')) return;
  confirmDialog({ title: "Export this pane's transcript?", body: EXPORT_CONSENT_BODY, action: 'Export transcript' }, () =>
    send({ cmd: 'exportTranscript', id, confirmed: true }),
  );
}

function renderPaneRecording(rec, v) {
  const shell = v.kind === 'shell';
  const on = !!v.recording;
  if (rec.recordBtn) {
    rec.recordBtn.hidden = shell;
    rec.recordBtn.classList.toggle('recording', on);
    rec.recordBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
    describe(rec.recordBtn, on ? STOP_RECORDING_TIP : TIPS.record);
  }
  if (rec.exportBtn) rec.exportBtn.hidden = shell || remoteWindow;
  if (rec.recMark) {
    rec.recMark.hidden = !on;
    rec.recMark.textContent = on ? '● Recording' : '';
    if (on) describe(rec.recMark, RECORDING_MARK_TIP);
    else delete rec.recMark.dataset.tip;
  }
}

views.setRecording = setRecording;
views.toggleRecording = toggleRecording;
views.exportTranscript = exportTranscript;
views.drawHeaderPieces = (() => {
  const before = views.drawHeaderPieces;
  return (rec, v, s) => {
    if (typeof before === 'function') before(rec, v, s);
    const key = (v.recording ? 'r' : '-') + (v.kind === 'shell' ? 's' : '-') + (remoteWindow ? 'w' : '-');
    if (headerPieceChanged(rec, 'recording', key)) renderPaneRecording(rec, v);
  };
})();
