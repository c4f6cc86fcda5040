// Stand-in page until the page build lands: shows the product name and
// whether the Core answered.
const core = window.__VOREL_CORE__ || { url: null, token: null, error: "no handshake", media: null };
const app = document.getElementById("app");
const title = document.createElement("h1");
title.textContent = "Vorel";
const state = document.createElement("p");
state.className = "state";
state.id = "core-state";
app.append(title, state);

function show(text, failed) {
  state.textContent = text;
  state.classList.toggle("error", failed);
  document.documentElement.dataset.coreState = failed ? "error" : "ready";
}

if (core.error) {
  show("Core did not start: " + core.error, true);
} else {
  fetch(core.url + "/v1/health", { headers: { authorization: "Bearer " + core.token } })
    .then((r) => show(r.ok ? "Core ready at " + core.url : "Core answered " + r.status, !r.ok))
    .catch((e) => show("Core unreachable: " + e, true));
}
