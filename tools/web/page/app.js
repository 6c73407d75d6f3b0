// The dacq-web page: follows the live stream of status and rates, draws the
// per-board strip charts, the counters, one spectrum and the message log, and
// sends run-control actions with the token. Everything it loads comes from the
// server it was served by.
"use strict";

const HISTORY_SECONDS = 600;
const BOARD_COLOURS = ["#0969da", "#1a7f37", "#cf222e", "#8250df", "#bc4c00", "#1b7c83", "#bf3989", "#6e7781"];
const STATE_NAMES = { 0: "Initial", 1: "Reset/Stopped", 2: "Going" };
const LOG_FLOOR = 0.5;

// ---------------------------------------------------------------- token

// Taken once from the address's fragment (#token=...), which never reaches the
// server's logs, then kept for this tab only and removed from the address.
let token = sessionStorage.getItem("dacq-token") || "";
(function takeTokenFromFragment() {
  const m = /(?:^#|&)token=([0-9a-fA-F]{64})(?:&|$)/.exec(location.hash);
  if (m) {
    token = m[1].toLowerCase();
    sessionStorage.setItem("dacq-token", token);
    history.replaceState(null, "", location.pathname + location.search);
  }
})();

function headers(extra) {
  const h = Object.assign({}, extra || {});
  if (token) h["X-Dacq-Token"] = token;
  return h;
}

async function getJson(path) {
  const res = await fetch(path, { headers: headers(), cache: "no-store" });
  if (res.status === 401) throw new Error("the server needs the token (enter it above)");
  const body = await res.json();
  if (!res.ok) throw new Error(body.error || ("HTTP " + res.status));
  return body;
}

function $(id) { return document.getElementById(id); }

function showReply(text, bad) {
  const r = $("reply");
  r.textContent = text;
  r.classList.toggle("bad", !!bad);
}

// ---------------------------------------------------------------- actions

async function sendAction(name) {
  showReply(name + " ...", false);
  try {
    const res = await fetch("/api/actions/" + encodeURIComponent(name), {
      method: "POST", headers: headers({ "Content-Type": "application/json" }), body: "{}",
    });
    const body = await res.json();
    if (res.status === 401) {
      showReply(name + ": needs the token; enter it from the file dacq-web printed", true);
      return;
    }
    const text = [name + ": " + (body.status || body.error || res.status), body.reply || ""].join("\n").trim();
    showReply(text, !res.ok);
  } catch (e) {
    showReply(name + ": " + e.message, true);
  }
}

document.querySelectorAll("button[data-action]").forEach((b) => {
  b.addEventListener("click", () => sendAction(b.dataset.action));
});
$("token-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const t = $("token").value.trim();
  if (!/^[0-9a-fA-F]{64}$/.test(t)) {
    showReply("a token has 64 hexadecimal digits", true);
    return;
  }
  token = t.toLowerCase();
  sessionStorage.setItem("dacq-token", token);
  $("token").value = "";
  showReply("token set for this tab", false);
});

// ---------------------------------------------------------------- strip charts

const rateData = { time: [], events: [], bytes: [] };
for (let b = 0; b < 8; b++) { rateData.events.push([]); rateData.bytes.push([]); }

// A strip chart of the boards that have counted (1-based numbers in boards).
function makeStripChart(el, boards) {
  el.innerHTML = "";
  const series = [{}];
  for (const b of boards)
    series.push({ label: "board " + b, stroke: BOARD_COLOURS[b - 1], width: 1.5, value: (u, v) => v == null ? "-" : fmt(v) });
  return new uPlot({
    width: Math.max(300, el.clientWidth || 500), height: 200, series,
    axes: [{}, { size: 70, values: (u, vals) => vals.map(fmt) }],
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
    legend: { live: true },
  }, [[]].concat(boards.map(() => [])), el);
}

let chartBoards = null;
let eventChart = null, byteChart = null;

function redrawStripCharts() {
  const seen = [];
  for (let b = 0; b < 8; b++)
    if (rateData.events[b].some((v) => v != null)) seen.push(b + 1);
  if (seen.join() !== chartBoards) {  // boards came or went: charts with their series
    chartBoards = seen.join();
    if (eventChart) { eventChart.destroy(); byteChart.destroy(); }
    eventChart = makeStripChart($("chart-events"), seen);
    byteChart = makeStripChart($("chart-bytes"), seen);
  }
  eventChart.setData([rateData.time].concat(seen.map((b) => rateData.events[b - 1])));
  byteChart.setData([rateData.time].concat(seen.map((b) => rateData.bytes[b - 1])));
  $("chart-events").dataset.samples = rateData.time.length;
}

function addRates(time, boards) {
  rateData.time.push(time);
  const seen = {};
  for (const b of boards) seen[b.board] = b;
  for (let b = 0; b < 8; b++) {
    const s = seen[b + 1];
    rateData.events[b].push(s ? s.event_rate : null);
    rateData.bytes[b].push(s ? s.byte_rate : null);
  }
  while (rateData.time.length && rateData.time[0] < time - HISTORY_SECONDS) {
    rateData.time.shift();
    for (let b = 0; b < 8; b++) { rateData.events[b].shift(); rateData.bytes[b].shift(); }
  }
  redrawStripCharts();
}

async function loadHistory() {
  try {
    const h = await getJson("/api/history");
    rateData.time = h.time;
    for (let b = 0; b < 8; b++) {
      rateData.events[b] = h.event_rate[b].map((v) => v || null);
      rateData.bytes[b] = h.byte_rate[b].map((v) => v || null);
    }
    redrawStripCharts();
  } catch (e) { /* the live stream fills the charts */ }
}

function fmt(v) {
  if (v == null) return "-";
  const a = Math.abs(v);
  if (a >= 1e9) return (v / 1e9).toFixed(2) + " G";
  if (a >= 1e6) return (v / 1e6).toFixed(2) + " M";
  if (a >= 1e4) return (v / 1e3).toFixed(1) + " k";
  if (a > 0 && a < 10 && v !== Math.round(v)) return v.toFixed(1);
  return String(Math.round(v));
}

// ---------------------------------------------------------------- status

let lastAlive = null;

function showStatus(s) {
  const st = $("state");
  if (!s.system.running) {
    st.dataset.state = "none";
    st.textContent = "no system running";
  } else {
    st.dataset.state = String(s.state);
    st.textContent = STATE_NAMES[s.state] || ("state " + s.state);
  }
  $("hold").hidden = !(s.hold && s.state === 2);
  const alive = $("alive");
  alive.textContent = "alive: " + s.alive + (s.system.running && !s.alive_rising ? " (not moving)" : "");
  alive.classList.toggle("stalled", s.system.running && lastAlive !== null && !s.alive_rising);
  lastAlive = s.alive;
  $("system").textContent = s.system.running ? ("process " + s.system.pid + " - " + s.system.identification) : "";
  const parts = [];
  if (s.run_seconds != null) parts.push("run time " + duration(s.run_seconds));
  parts.push("boards " + s.boards_present + " present, " + s.boards_in_run + " in the run");
  const srv = s.streams;
  parts.push(srv.sending ? ("sending to " + (srv.server || "(no server)") + ":" + srv.base_port + " mode " + srv.transfer_mode +
                            ", " + srv.connected + " streams connected")
                         : "not sending");
  parts.push("blocks " + srv.blocks_delivered + ", " + fmt(srv.bytes_delivered) + "B");
  if (srv.hand_overs_failed) parts.push(srv.hand_overs_failed + " hand-overs failed");
  if (srv.blocks_not_sent) parts.push(srv.blocks_not_sent + " blocks not sent");
  parts.push(s.raw_data_file.open ? ("raw data to " + s.raw_data_file.name) : "no raw-data file");
  $("run").textContent = parts.join(" | ");
  $("boards").tBodies[0].innerHTML = s.boards.length ? s.boards.map((b) =>
    "<tr data-board=\"" + b.board + "\"><td>" + b.board + "</td><td>" + b.events + "</td><td>" + fmt(b.event_rate) +
    "</td><td>" + fmt(b.bytes) + "</td><td>" + fmt(b.byte_rate) + "</td><td>" + b.blocks + "</td></tr>").join("")
    : "<tr><td colspan=\"6\">no board has counted yet</td></tr>";
  addRates(s.time, s.boards);
}

function duration(sec) {
  const h = Math.floor(sec / 3600), m = Math.floor(sec / 60) % 60, s = sec % 60;
  return (h ? h + "h " : "") + (h || m ? m + "m " : "") + s + "s";
}

// The live stream, read with fetch so that the token can go as a header.
async function followLive() {
  for (;;) {
    try {
      const res = await fetch("/api/live", { headers: headers(), cache: "no-store" });
      if (!res.ok) throw new Error("HTTP " + res.status);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const record = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = record.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6)).join("\n");
          if (data) showStatus(JSON.parse(data));
        }
      }
    } catch (e) {
      $("state").dataset.state = "none";
      $("state").textContent = "no connection to dacq-web";
    }
    await new Promise((r) => setTimeout(r, 2000));
  }
}

// ---------------------------------------------------------------- counters

async function refreshCounters() {
  try {
    const s = await getJson("/api/stats");
    const body = $("counters").tBodies[0];
    const rows = [];
    for (const c of s.counters) {
      if (c.value === 0 && c.rate === 0) continue;
      const cls = c.trouble === 2 ? "trouble" : c.trouble === 1 ? "watch" : "";
      rows.push("<tr class=\"" + cls + "\"><td>" + c.index + "</td><td>" + c.value + "</td><td>" + c.rate +
                "</td><td>" + escapeHtml(c.meaning) + "</td></tr>");
    }
    body.innerHTML = rows.length ? rows.join("") : "<tr><td colspan=\"4\">all counters are 0</td></tr>";
  } catch (e) { /* shown by the state badge */ }
}

function escapeHtml(t) {
  return String(t).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" })[c]);
}

// ---------------------------------------------------------------- spectrum

let spectrum = null;        // the last document shown
let spectrumPlot = null;
let spectrumZoom = null;    // [min, max] of the x scale the user chose, or null

function spectrumSeries(doc, log) {
  const x = [], y = [];
  for (let i = 0; i < doc.bins.length; i++) {
    x.push(doc.from + i * doc.rebin);
    const v = doc.bins[i];
    y.push(log ? Math.max(v, LOG_FLOOR) : v);   // a log scale has no 0: empty bins sit on the floor
  }
  return [x, y];
}

function makeSpectrumPlot(log) {
  if (spectrumPlot) spectrumPlot.destroy();
  const el = $("spectrum-chart");
  el.dataset.scale = log ? "log" : "linear";
  spectrumPlot = new uPlot({
    width: Math.max(300, el.clientWidth || 560), height: 300,
    series: [{ label: "channel" }, { label: "counts", stroke: "#0969da", fill: "rgba(9,105,218,.12)", width: 1,
                                    paths: uPlot.paths.stepped({ align: 1 }) }],
    scales: { x: { time: false },
              y: log ? { distr: 3, range: (u, min, max) => [LOG_FLOOR, Math.max(10, max * 2)] }
                     : { range: (u, min, max) => [0, Math.max(1, max * 1.05)] } },
    axes: [{}, { size: 70, values: (u, vals) => vals.map(fmt) }],
    cursor: { drag: { x: true, y: false } },
    hooks: {
      setScale: [(u, key) => {
        if (key !== "x" || !spectrum) return;
        const full = u.scales.x.min <= spectrum.from && u.scales.x.max >= spectrum.from + spectrum.bins.length * spectrum.rebin - spectrum.rebin;
        spectrumZoom = full ? null : [u.scales.x.min, u.scales.x.max];
        showSpectrumInfo();
      }],
      setCursor: [(u) => showCursor(u)],
    },
  }, [[], []], el);
}

function showSpectrumInfo() {
  if (!spectrum) { $("spectrum-info").textContent = ""; return; }
  let inView = 0;
  const [lo, hi] = spectrumZoom || [-Infinity, Infinity];
  spectrum.bins.forEach((v, i) => {
    const ch = spectrum.from + i * spectrum.rebin;
    if (ch >= lo && ch <= hi) inView += v;
  });
  $("spectrum-info").textContent = spectrum.name + ": " + spectrum.channels + " channels, total " + spectrum.total +
    (spectrumZoom ? ", in view " + inView : "") + (spectrum.rebin > 1 ? ", " + spectrum.rebin + " channels a bin" : "");
}

// The count under the cursor and the highest bin near it (within 2% of the view).
function showCursor(u) {
  const i = u.cursor.idx;
  if (!spectrum || i == null) { $("spectrum-cursor").textContent = ""; return; }
  const reach = Math.max(1, Math.round(u.data[0].length * 0.02 * ((u.scales.x.max - u.scales.x.min) /
                (spectrum.bins.length * spectrum.rebin || 1))));
  let peak = i;
  for (let j = Math.max(0, i - reach); j <= Math.min(spectrum.bins.length - 1, i + reach); j++)
    if (spectrum.bins[j] > spectrum.bins[peak]) peak = j;
  $("spectrum-cursor").textContent = "channel " + (spectrum.from + i * spectrum.rebin) + ": " + spectrum.bins[i] +
    " | peak near it: channel " + (spectrum.from + peak * spectrum.rebin) + ", " + spectrum.bins[peak];
}

async function refreshSpectrum(fresh) {
  const name = $("spectrum-name").value;
  if (!name) return;
  const rebin = $("spectrum-rebin").value;
  try {
    let doc;
    try {
      doc = await getJson("/api/spectra/" + encodeURIComponent(name) + "?rebin=" + rebin);
    } catch (e) {
      if (!/rebin must be at least (\d+)/.test(e.message)) throw e;
      const need = Number(RegExp.$1);   // a spectrum too long for this rebin: take the smallest that fits
      const opt = Array.from($("spectrum-rebin").options).find((o) => Number(o.value) >= need);
      if (opt) $("spectrum-rebin").value = opt.value;
      doc = await getJson("/api/spectra/" + encodeURIComponent(name) + "?rebin=" + (opt ? opt.value : need));
    }
    if (fresh || !spectrumPlot) { makeSpectrumPlot($("spectrum-log").checked); spectrumZoom = null; }
    spectrum = doc;
    spectrumPlot.setData(spectrumSeries(doc, $("spectrum-log").checked), !spectrumZoom);
    if (spectrumZoom) spectrumPlot.setScale("x", { min: spectrumZoom[0], max: spectrumZoom[1] });
    $("spectrum-chart").dataset.bins = doc.bins.length;
    $("spectrum-chart").dataset.total = doc.total;
    showSpectrumInfo();
  } catch (e) {
    $("spectrum-info").textContent = name + ": " + e.message;
  }
}

async function refreshSpectrumList() {
  try {
    const list = await getJson("/api/spectra");
    const sel = $("spectrum-name");
    const current = sel.value;
    const names = list.spectra.map((s) => s.name);
    const have = Array.from(sel.options).map((o) => o.value).filter((v) => v);
    if (names.join("\n") !== have.join("\n")) {
      sel.innerHTML = "<option value=\"\">(pick a spectrum)</option>" +
        list.spectra.map((s) => "<option value=\"" + escapeHtml(s.name) + "\">" + escapeHtml(s.name) + " (" + s.channels + ")</option>").join("");
      if (names.includes(current)) sel.value = current;
      if (!sel.value && names.length) {  // show something at once: the first with counts, the statistics' own last
        const own = (s) => s.name === "Stat" || s.name === "Rate";
        const pick = list.spectra.find((s) => s.total > 0 && !own(s)) || list.spectra.find((s) => !own(s)) || list.spectra[0];
        sel.value = pick.name;
        refreshSpectrum(true);
      }
    }
  } catch (e) { /* tried again */ }
}

$("spectrum-name").addEventListener("change", () => refreshSpectrum(true));
$("spectrum-rebin").addEventListener("change", () => refreshSpectrum(true));
$("spectrum-log").addEventListener("change", () => refreshSpectrum(true));
$("spectrum-unzoom").addEventListener("click", () => { spectrumZoom = null; refreshSpectrum(true); });

// ---------------------------------------------------------------- message log

let logLast = null;

async function refreshLog() {
  try {
    const doc = await getJson("/api/log" + (logLast === null ? "" : "?after=" + logLast));
    const pre = $("log");
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    if (doc.lines.length) {
      pre.textContent += doc.lines.join("\n") + "\n";
      const lines = pre.textContent.split("\n");
      if (lines.length > 500) pre.textContent = lines.slice(lines.length - 500).join("\n");
    }
    logLast = doc.first ? doc.first + doc.lines.length - 1 : doc.last;
    if (atEnd) pre.scrollTop = pre.scrollHeight;
  } catch (e) { /* tried again */ }
}

// ---------------------------------------------------------------- start

loadHistory().then(followLive);
refreshCounters();
refreshSpectrumList();
refreshLog();
setInterval(refreshCounters, 2000);
setInterval(refreshSpectrumList, 5000);
setInterval(refreshLog, 2000);
setInterval(() => { if ($("spectrum-live").checked) refreshSpectrum(false); }, 2000);
