// The shell's own start page until the journal's front end is embedded: it shows what the program reports about
// itself and follows the desktop's light or dark theme.
const status = document.getElementById('status');
const info = document.getElementById('info');

const applyTheme = (appearance) => {
  document.body.classList.toggle('dark', appearance.systemTheme === 'dark');
};

const show = (record) => {
  info.replaceChildren();
  for (const [key, value] of Object.entries(record)) {
    const term = document.createElement('dt');
    term.textContent = key;
    const detail = document.createElement('dd');
    detail.textContent = String(value);
    info.append(term, detail);
  }
};

const start = async () => {
  const bridge = window.tarnwick;
  if (!bridge) {
    status.textContent = '桌面程序的命令通道不可用。';
    return;
  }
  await bridge.listen('appearance-changed', (event) => applyTheme(event.payload));
  applyTheme(await bridge.invoke('get_appearance'));
  show(await bridge.invoke('get_app_info'));
  status.textContent = '已就绪。';
};

start().catch((error) => {
  status.textContent = '启动失败：' + (error && error.message ? error.message : JSON.stringify(error));
});
