// Minimal front end: calls commands through the bridge and lists the events it receives.
// The page's address carries the bridge's token; the socket presents it the same way (no
// cookie: a browser would hand that to every server on this host).
const params = new URLSearchParams(location.search);
const token = params.get("token") ?? "";
const windowLabel = params.get("overlay") === "1" ? "overlay" : "main";
if (windowLabel === "overlay") document.body.classList.add("overlay");

const root = document.getElementById("root");
root.innerHTML = `
  <h1>Velmora Vido</h1>
  <div class="status">window: ${windowLabel} · <span id="conn">connecting…</span></div>
  <form id="call">
    <input name="cmd" placeholder="command" value="get_settings" />
    <input name="args" placeholder="{}" value="{}" />
    <button>call</button>
  </form>
  <pre id="reply"></pre>
  <ul id="events"></ul>`;

const conn = document.getElementById("conn");
const replyBox = document.getElementById("reply");
const eventList = document.getElementById("events");
const pending = new Map();
let nextId = 1;
let socket;

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
  socket.onopen = () => (conn.textContent = "connected");
  socket.onclose = () => {
    conn.textContent = "disconnected";
    for (const { reject } of pending.values()) reject("bridge closed");
    pending.clear();
    setTimeout(connect, 1000);
  };
  socket.onmessage = (msg) => {
    const frame = JSON.parse(msg.data);
    if (frame.type === "event") {
      const li = document.createElement("li");
      li.textContent = `${frame.event}\t${JSON.stringify(frame.payload)}`;
      eventList.prepend(li);
      while (eventList.children.length > 200) eventList.lastChild.remove();
    } else if (frame.type === "reply" && pending.has(frame.id)) {
      const { resolve, reject } = pending.get(frame.id);
      pending.delete(frame.id);
      frame.ok ? resolve(frame.value) : reject(frame.error);
    }
  };
}

// Calls one command as this window; resolves with its value, rejects with its error.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) return reject("bridge not connected");
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ type: "call", id, cmd, args, window: windowLabel }));
  });
}
window.velmora = { invoke };

document.getElementById("call").addEventListener("submit", async (e) => {
  e.preventDefault();
  const form = new FormData(e.target);
  let args;
  try {
    args = JSON.parse(form.get("args") || "{}");
  } catch (err) {
    replyBox.textContent = `arguments are not JSON: ${err.message}`;
    return;
  }
  try {
    replyBox.textContent = JSON.stringify(await invoke(form.get("cmd"), args), null, 2);
  } catch (err) {
    replyBox.textContent = `error: ${typeof err === "string" ? err : JSON.stringify(err)}`;
  }
});

connect();
