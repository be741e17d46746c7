// Shows that the shell works: the bridge answers and the back end's current user is read.
const status = document.getElementById('bridge-status');
const user = document.getElementById('current-user');

async function start() {
  if (!window.velmora) {
    status.textContent = 'missing';
    return;
  }
  try {
    const id = await window.velmora.invoke('get_current_user_id');
    status.textContent = 'ready';
    user.textContent = id === null ? 'none' : String(id);
  } catch (e) {
    status.textContent = 'error: ' + String(e);
  }
}

start();
