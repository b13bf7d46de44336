// The live view: one chart per run (the readings as points, the window mean as a line with a
// band of one standard error about it, marks below for NaN readings and missed repetitions),
// the counts, the last failure and how the run ended. It follows the server's event stream
// (/events), keeps at most LIMIT points per run, thinning the older half as the server does, and
// draws every run on the same scales.
"use strict";

const LIMIT = 2000;
const token = new URLSearchParams(location.search).get("token");
const withToken = (path) => (token ? `${path}?token=${encodeURIComponent(token)}` : path);
const runs = new Map();
const statusLine = document.getElementById("status");
const holder = document.getElementById("runs");
let ended = false;

function newRun(label) {
  const el = document.createElement("section");
  el.className = "run";
  el.dataset.label = label;
  el.innerHTML =
    `<h2></h2><div class="chart"></div><div class="counts"></div>` +
    `<div class="failure"></div><div class="ended"></div>`;
  el.querySelector("h2").textContent = label || "run";
  holder.appendChild(el);
  const run = { label, el, began: 0, points: [], marks: [], chart: null };
  run.chart = new uPlot(chartOptions(run), [[], [], [], [], []], el.querySelector(".chart"));
  runs.set(label, run);
  return run;
}

function chartOptions(run) {
  return {
    width: 500,
    height: 240,
    scales: { x: { time: true }, y: { auto: false } },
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

// Marks at the foot of the chart: grey for a NaN reading, red for a missed repetition.
function drawMarks(u, run) {
  const ctx = u.ctx;
  const bottom = u.bbox.top + u.bbox.height;
  for (const [, seconds, kind] of run.marks) {
    const x = u.valToPos(run.began + seconds, "x", true);
    if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
    ctx.fillStyle = kind === "missed" ? "#c53030" : "#718096";
    ctx.fillRect(x - 1, bottom - 10, 3, 10);
  }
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
  for (const point of state.points) {
    run.points.push(point);
    thin(run.points);
  }
  run.marks.push(...state.marks);
  if (run.marks.length > LIMIT) run.marks.splice(0, run.marks.length - LIMIT);
  const c = state.counts;
  run.el.querySelector(".counts").innerHTML =
    `<span>taken <b data-count="taken">${c.taken}</b></span>` +
    `<span>missed <b data-count="missed">${c.missed}</b></span>` +
    `<span>retried <b data-count="retried">${c.retried}</b></span>` +
    `<span>late <b data-count="late">${c.late}</b></span>`;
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
  }
  // One scale for every run, so that a drifting meter stands out among the others.
  const pad = Number.isFinite(low) ? Math.max((high - low) * 0.05, 0.01) : 1;
  for (const [run, columns] of data) {
    run.chart.batch(() => {
      run.chart.setData(columns, true);
      if (Number.isFinite(low)) run.chart.setScale("y", { min: low - pad, max: high + pad });
    });
  }
}

function connect() {
  const stream = new EventSource(withToken("events"));
  stream.addEventListener("state", (e) => {
    for (const state of JSON.parse(e.data).runs) take(state, true);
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
      statusLine.textContent = "connection lost, trying again…";
      statusLine.className = "status lost";
    }
  };
}

connect();
