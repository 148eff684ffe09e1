// Placeholder front end: shows which window it runs in and whether the
// desktop bridge answers. The real front end replaces these files.
const bridge = window.__ORLIX__;
const label = bridge ? bridge.label : 'browser';

document.body.dataset.window = label;
document.getElementById('window-label').textContent = label;
document.getElementById('bridge-state').textContent = bridge ? '已连接' : '未连接（浏览器）';

if (bridge) {
  bridge.listen('desktop://ready', (event) => {
    document.getElementById('startup').textContent = `${event.payload} 毫秒`;
  });
}

if (label === 'capture') {
  document.querySelector('.card').hidden = true;
  document.querySelector('.capture').hidden = false;
  const note = document.getElementById('note');
  note.focus();
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !event.isComposing && bridge) bridge.hideWindow();
  });
}
