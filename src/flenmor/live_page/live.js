// The live view: one chart per run (the readings as points, the window mean as a line with a
// band of one standard error about it, marks below for NaN readings and missed repetitions, a
// line where a stop rule held), the counts, the stop rule's standing, the last failure and how
// the run ended. It follows the server's event stream (/events), keeps at most LIMIT points per
// run, thinning the older half as the server does, and draws every run on the same scales.
"use strict";

const LIMIT = 2000;
const token = new URLSearchParams(location.search).get("token");
const withToken = (path) => (token ? `${path}?token=${encodeURIComponent(token)}` : path);
const runs = new Map();
const statusLine = document.getElementById("status");
const holder = document.getElementById("runs");
let ended = false;
let connects = 0; // the whole state comes again with each (re)connection
let losses = 0;

function newRun(label) {
  const el = document.createElement("section");
  el.className = "run";
  el.dataset.label = label;
  el.innerHTML =
    `<h2></h2><div class="chart"></div><div class="counts"></div><div class="rule"></div>` +
    `<div class="failure"></div><div class="ended"></div>`;
  el.querySelector("h2").textContent = label || "run";
  holder.appendChild(el);
  const run = { label, el, began: 0, points: [], marks: [], endpoint: null, chart: null };
  const chart = el.querySelector(".chart");
  run.chart = new uPlot(chartOptions(run, chart.clientWidth), [[], [], [], [], []], chart);
  runs.set(label, run);
  return run;
}

function chartOptions(run, width) {
  return {
    width: Math.max(width, 300),
    height: 240,
    legend: { live: false },
    scales: { x: { time: true, auto: false }, y: { auto: false } },
    series: [
      {},
      {
        label: "reading",
        stroke: "#2b6cb0",
        points: { show: true, size: 5, fill: "#2b6cb0" },
        paths: () => null,
      },
      { label: "mean", stroke: "#c05621", width: 2, points: { show: false } },
      { label: "mean − se", stroke: "rgba(192,86,33,0.25)", points: { show: false } },
      { label: "mean + se", stroke: "rgba(192,86,33,0.25)", points: { show: false } },
    ],
    bands: [{ series: [4, 3], fill: "rgba(192,86,33,0.12)" }],
    hooks: { draw: [(u) => drawMarks(u, run)] },
  };
}

// Marks at the foot of the chart: grey for a NaN reading, red for a missed repetition; a green
// line where the stop rule held.
function drawMarks(u, run) {
  const ctx = u.ctx;
  const bottom = u.bbox.top + u.bbox.height;
  const inside = (x) => x >= u.bbox.left && x <= u.bbox.left + u.bbox.width;
  for (const [, seconds, kind] of run.marks) {
    const x = u.valToPos(run.began + seconds, "x", true);
    if (!inside(x)) continue;
    ctx.fillStyle = kind === "missed" ? "#c53030" : "#718096";
    ctx.fillRect(x - 1, bottom - 10, 3, 10);
  }
  if (run.endpoint) {
    const x = u.valToPos(run.began + run.endpoint.seconds, "x", true);
    if (inside(x)) {
      ctx.fillStyle = "#2f855a";
      ctx.fillRect(x - 1, u.bbox.top, 2, u.bbox.height);
      ctx.font = `${12 * devicePixelRatio}px system-ui, sans-serif`;
      ctx.fillText("stable", x + 4, bottom - 16 * devicePixelRatio);
    }
  }
}

const shown = (n) => (n == null ? "–" : String(n));
const figure = (v) => (v == null ? "–" : Number(v).toPrecision(2));

// The stop rule's standing: each bound's figure against it, and the repetitions in a row
// that met them all; once it held, where.
function ruleText(rule, endpoint) {
  if (endpoint) return endpoint.text || "stable";
  if (!rule) return "";
  const bounds = rule.figures.map(
    (f) => `${f.name} ${figure(f.value)}${f.unit} ${f.met ? "≤" : ">"} ${figure(f.bound)}${f.unit}`,
  );
  const held = rule.judged ? `held ${rule.held} of ${rule.hold}` : "window filling";
  return [...bounds, held].join(" · ");
}

function thin(list) {
  if (list.length > LIMIT) {
    const half = Math.floor(list.length / 2);
    list.splice(0, half, ...list.slice(0, half).filter((_, i) => i % 2 === 0));
  }
}

function take(state, fresh) {
  const run = runs.get(state.label) || newRun(state.label);
  if (fresh) {
    run.points = [];
    run.marks = [];
  }
  run.began = state.began || run.began;
  run.endpoint = state.endpoint || run.endpoint;
  for (const point of state.points) {
    run.points.push(point);
    thin(run.points);
  }
  run.marks.push(...state.marks);
  if (run.marks.length > LIMIT) run.marks.splice(0, run.marks.length - LIMIT);
  const c = state.counts;
  run.el.querySelector(".counts").innerHTML =
    `<span>taken <b data-count="taken">${shown(c.taken)}</b></span>` +
    `<span>missed <b data-count="missed">${shown(c.missed)}</b></span>` +
    `<span>retried <b data-count="retried">${shown(c.retried)}</b></span>` +
    `<span>late <b data-count="late">${shown(c.late)}</b></span>`;
  const rule = run.el.querySelector(".rule");
  rule.textContent = ruleText(state.rule, run.endpoint);
  rule.classList.toggle("held", Boolean(run.endpoint));
  run.el.querySelector(".failure").textContent = state.lastFailure || "";
  if (state.ended) {
    const message = state.ended.message ? `: ${state.ended.message}` : "";
    run.el.querySelector(".ended").textContent = `ended (${state.ended.status})${message}`;
  }
  run.el.dataset.points = String(run.points.length);
}

function redraw() {
  let low = Infinity;
  let high = -Infinity;
  let first = Infinity;
  let last = -Infinity;
  const data = new Map();
  for (const run of runs.values()) {
    const t = [], reading = [], mean = [], below = [], above = [];
    for (const [, seconds, v] of run.points) {
      t.push(run.began + seconds);
      reading.push(v.reading);
      mean.push(v.mean);
      const band = v.mean != null && v.se != null;
      below.push(band ? v.mean - v.se : null);
      above.push(band ? v.mean + v.se : null);
      for (const y of [v.reading, band ? v.mean - v.se : v.mean, band ? v.mean + v.se : v.mean]) {
        if (y != null) {
          low = Math.min(low, y);
          high = Math.max(high, y);
        }
      }
    }
    data.set(run, [t, reading, mean, below, above]);
    if (t.length) {
      first = Math.min(first, t[0]);
      last = Math.max(last, t[t.length - 1]);
    }
  }
  // One pair of scales for every run, so that a drifting meter stands out among the others.
  const pad = Number.isFinite(low) ? Math.max((high - low) * 0.05, 0.01) : 1;
  const span = Number.isFinite(first) ? Math.max(last - first, 1) : 0;
  for (const [run, columns] of data) {
    run.chart.batch(() => {
      run.chart.setData(columns, false);
      if (span) run.chart.setScale("x", { min: first, max: first + span });
      if (Number.isFinite(low)) run.chart.setScale("y", { min: low - pad, max: high + pad });
    });
  }
}

// Charts follow their cards' width.
window.addEventListener("resize", () => {
  for (const run of runs.values()) {
    const width = Math.max(run.el.querySelector(".chart").clientWidth, 300);
    run.chart.setSize({ width, height: 240 });
  }
});

function connect() {
  const stream = new EventSource(withToken("events"));
  stream.addEventListener("state", (e) => {
    const message = JSON.parse(e.data);
    if (message.title) {
      document.getElementById("title").textContent = message.title;
      document.title = `flenmor · ${message.title}`;
    }
    for (const state of message.runs) take(state, true);
    connects += 1;
    document.body.dataset.connects = String(connects);
    statusLine.textContent = "live";
    statusLine.className = "status";
    redraw();
  });
  stream.addEventListener("update", (e) => {
    for (const state of JSON.parse(e.data).runs) take(state, false);
    redraw();
  });
  stream.addEventListener("ended", () => {
    ended = true;
    stream.close();
    statusLine.textContent = "the run has ended";
    statusLine.className = "status ended";
    document.body.dataset.ended = "true";
  });
  stream.onerror = () => {
    if (!ended) {
      losses += 1;
      document.body.dataset.losses = String(losses);
      statusLine.textContent = "connection lost, trying again…";
      statusLine.className = "status lost";
    }
  };
}

connect();
