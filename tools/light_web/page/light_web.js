// The board's page: the reading as it is logged, and a chart and a table of
// any stretch of the logs and the archive. Times are the board's wall clock
// as the log gives them, carried as if they were UTC.
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const DAY = 86400000;
  // On the log axis 0.00 is drawn here, under the dark range's 0.11 lx.
  const LOG_FLOOR = 0.01;
  const pad = (n) => String(n).padStart(2, "0");
  const format = (ms) => {
    const d = new Date(ms);
    return d.getUTCFullYear() + "-" + pad(d.getUTCMonth() + 1) + "-" + pad(d.getUTCDate()) + " " +
      pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds());
  };
  // To the millisecond where it is not a whole second: a period ends at .999.
  const exact = (ms) => format(ms) + (ms % 1000 ? "." + String(ms % 1000).padStart(3, "0") : "");
  const parse = (text) => {
    const m = /^(\d{4})-(\d\d)-(\d\d)(?: (\d\d):(\d\d):(\d\d)(?:\.(\d{3}))?)?$/.exec(text || "");
    return m ? Date.UTC(+m[1], m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0), +(m[7] || 0))
             : null;
  };

  // The window shown: from the address (/?from=...&to=...), else the last
  // 24 hours by the board's clock. `period` is the button that made it.
  let view = { from: null, to: null, period: null };
  // The sensor shown, on a board with several: "" for the first.
  let sensor = "";
  const withSensor = (q) => {
    if (sensor) q.set("sensor", sensor);
    return q;
  };
  let shown = null;  // the last chart's answer
  let graph = null;

  function readAddress() {
    const q = new URLSearchParams(location.search);
    const from = parse(q.get("from")), to = parse(q.get("to"));
    view = from !== null && to !== null ? { from: from, to: to, period: null }
                                        : { from: null, to: null, period: null };
    sensor = q.get("sensor") || "";
  }
  function windowQuery() {
    const q = new URLSearchParams();
    if (view.from !== null) {
      q.set("from", exact(view.from));
      q.set("to", exact(view.to));
    }
    return withSensor(q);
  }
  function go(from, to, period) {
    view = { from: from, to: to, period: period };
    const q = windowQuery().toString();
    history.pushState(null, "", q ? "/?" + q : "/");
    refresh();
  }

  // The reading, live.
  function showNow(now) {
    $("lux").textContent = now.lux === null ? "–" : now.lux.toFixed(2);
    $("state").textContent = now.state;
    $("time").textContent = now.time === null ? "no reading yet" : now.time;
    $("now").className = now.state.replace(" ", "-");
  }
  let events = null;
  function follow() {
    if (events) events.close();
    const q = withSensor(new URLSearchParams()).toString();
    events = new EventSource("/events" + (q ? "?" + q : ""));
    events.onmessage = (e) => showNow(JSON.parse(e.data));
    events.onerror = () => {
      $("now").className = "not-measuring";
      $("state").textContent = "the board does not answer";
    };
  }

  // Every sensor's reading side by side, where the board has several; a
  // click shows that one's.
  async function showSensors() {
    try {
      const answer = await fetch("/now.json");
      if (!answer.ok) return;
      const now = await answer.json();
      const box = $("sensors");
      box.hidden = !now.sensors;
      if (!now.sensors) return;
      box.replaceChildren(...now.sensors.map((s, i) => {
        const name = i === 0 ? "" : s.name;
        const button = document.createElement("button");
        button.type = "button";
        button.className = s.state.replace(" ", "-") + (name === sensor ? " chosen" : "");
        button.textContent = (s.name || "first sensor") + ": " +
          (s.lux === null ? s.state : s.lux.toFixed(2) + " lx");
        button.onclick = () => {
          sensor = name;
          follow();
          showPlants();
          go(view.from, view.to, view.period);
          showSensors();
        };
        return button;
      }));
    } catch (error) {
      // the next try comes in a few seconds
    }
  }

  // The band from the lowest to the highest reading of each slice, one shape
  // for each stretch without a break (a fill a slice, as the chart library
  // draws it, takes the browser a second for a year); then failed runs,
  // restarts and readings beyond the range, as light_chart marks them.
  function marks(ctx, area, g) {
    if (!shown) return;
    ctx.save();
    ctx.fillStyle = "rgba(31, 119, 180, 0.6)";
    const y = (v) => g.toDomYCoord($("log").checked ? Math.max(v, LOG_FLOOR) : v);
    for (let i = 0; i < shown.points.length;) {
      let j = i;
      while (j < shown.points.length && shown.points[j][1] !== null) j++;
      if (j - i > 1) {
        ctx.beginPath();
        for (let k = i; k < j; k++) ctx.lineTo(g.toDomXCoord(shown.points[k][0]), y(shown.points[k][2]));
        for (let k = j - 1; k >= i; k--) ctx.lineTo(g.toDomXCoord(shown.points[k][0]), y(shown.points[k][1]));
        ctx.fill();
      }
      i = j + 1;
    }
    ctx.fillStyle = "rgba(214, 39, 40, 0.25)";
    for (const [a, b] of shown.failed_runs) {
      const x0 = g.toDomXCoord(a - 500), x1 = g.toDomXCoord(b + 500);
      ctx.fillRect(x0, area.y, Math.max(1, x1 - x0), area.h);
    }
    ctx.strokeStyle = "#d62728";
    ctx.setLineDash([4, 3]);
    for (const t of shown.restarts) {
      const x = g.toDomXCoord(t);
      ctx.beginPath();
      ctx.moveTo(x, area.y);
      ctx.lineTo(x, area.y + area.h);
      ctx.stroke();
    }
    ctx.fillStyle = "#ff7f0e";
    for (const [t, lux] of shown.beyond) {
      const x = g.toDomXCoord(t), y = g.toDomYCoord(lux);
      ctx.beginPath();
      ctx.moveTo(x, y - 7);
      ctx.lineTo(x - 5, y + 2);
      ctx.lineTo(x + 5, y + 2);
      ctx.fill();
    }
    ctx.restore();
  }
  // The time and the light under the pointer, as the server gave them (not as
  // drawn on a log axis).
  function legend(data) {
    if (data.x === undefined || !shown) return "";
    const p = shown.points[data.i];
    if (!p || p[1] === null) return format(data.x) + "  no reading";
    return format(data.x) + "  " + (p[1] === p[2] ? p[1].toFixed(2) + " lx"
                                                 : p[1].toFixed(2) + " to " + p[2].toFixed(2) + " lx");
  }

  async function drawChart() {
    const q = windowQuery();
    q.set("slices", Math.min(4000, Math.max(10, Math.round($("chart").clientWidth))));
    const answer = await fetch("/chart.json?" + q);
    if (!answer.ok) throw new Error(await answer.text());
    shown = await answer.json();
    const log = $("log").checked;
    const y = (v) => (log ? Math.max(v, LOG_FLOOR) : v);
    let data = shown.points.map((p) => [new Date(p[0]), p[1] === null ? null : [y(p[1]), y(p[2]), y(p[2])]]);
    if (data.length === 0) data = [[new Date(shown.from_ms), null], [new Date(shown.to_ms), null]];
    $("window").textContent = shown.from.slice(0, 19) + " to " + shown.to.slice(0, 19) +
      (shown.line ? "" : " (each slice from its lowest to its highest reading)");
    $("summary").textContent = shown.readings + " readings, " + shown.failed + " failed, " +
      shown.saturated + " beyond the sensor's range.";
    const options = {
      file: data, labels: ["time", "lux"], customBars: true, labelsUTC: true, logscale: log,
      dateWindow: [shown.from_ms, shown.to_ms], valueRange: log ? null : [0, null],
      colors: ["#1f77b4"], fillAlpha: 0, strokeWidth: 1, labelsDiv: $("legend"),
      legendFormatter: legend, underlayCallback: marks, labelsKMB: true,
      axes: { x: { axisLabelWidth: 80, pixelsPerLabel: 90 } },
      zoomCallback: (from, to) => go(Math.floor(from), Math.ceil(to), null),
    };
    if (graph) {
      graph.updateOptions(options);
    } else {
      graph = new Dygraph($("chart"), data, options);
    }
  }

  async function drawTable() {
    const q = windowQuery();
    if (view.from === null && shown) {
      q.set("from", shown.from);
      q.set("to", shown.to);
    }
    $("csv").href = "/readings.csv?" + q;
    const answer = await fetch("/daily.csv?" + q);
    if (!answer.ok) throw new Error(await answer.text());
    const rows = (await answer.text()).trim().split("\n").slice(1).map((row) => row.split(","));
    const table = $("daily");
    while (table.children.length > 10) table.lastChild.remove();
    const cell = (text) => {
      table.appendChild(document.createElement("div")).textContent = text === "" ? "–" : text;
    };
    for (const c of rows) {
      c.slice(0, 8).forEach(cell);
      // A lower bound says so: readings missing, or light beyond the range.
      cell((c[9] === "true" ? "≥ " : "") + c[8]);
      cell((c[11] === "true" ? "≥ " : "") + c[10]);
    }
    drawDli(rows);
  }

  // The DLI a day, over a window of more than a day: whole days as dots,
  // lower bounds as hollow ones.
  let dliGraph = null;
  function drawDli(rows) {
    const chart = $("dli-chart");
    chart.hidden = rows.length < 2;
    if (chart.hidden) return;
    const data = rows.map((c) => {
      const v = +c[8];
      return [new Date(parse(c[0]) + DAY / 2), c[9] === "true" ? null : v, c[9] === "true" ? v : null];
    });
    const options = {
      file: data, labels: ["date", "DLI", "DLI at least"], labelsUTC: true, drawPoints: true,
      strokeWidth: 0, pointSize: 3, valueRange: [0, null], colors: ["#2ca02c", "#bbbbbb"],
      ylabel: "DLI, mol/m²/d", axes: { x: { axisLabelWidth: 80, pixelsPerLabel: 90 } },
    };
    if (dliGraph) {
      dliGraph.updateOptions(options);
    } else {
      dliGraph = new Dygraph(chart, data, options);
    }
  }

  // The light for plants of the last 24 hours and yesterday, once a minute.
  async function showPlants() {
    try {
      const q = withSensor(new URLSearchParams()).toString();
      const answer = await fetch("/plants.json" + (q ? "?" + q : ""));
      if (!answer.ok) return;
      const p = await answer.json();
      const dli = (d) => (d.lower_bound ? "≥ " : "") + d.dli.toFixed(2);
      const length = (d) => (d.day_length_partial ? "≥ " : "") + d.day_length;
      $("dli24").textContent = dli(p.last_24h);
      $("length24").textContent = length(p.last_24h);
      $("dli-yesterday").textContent = dli(p.yesterday);
      $("length-yesterday").textContent = length(p.yesterday);
    } catch (error) {
      // the next minute tries again
    }
  }

  async function refresh() {
    try {
      await drawChart();
      await drawTable();
    } catch (error) {
      $("window").textContent = "The board could not answer: " + error.message;
    }
  }

  // Day, week (Monday to Sunday), month and year of the date picked.
  function period(kind, date) {
    const d = new Date(date);
    let from = date, to;
    if (kind === "day") to = from + DAY;
    if (kind === "week") {
      from = date - ((d.getUTCDay() + 6) % 7) * DAY;
      to = from + 7 * DAY;
    }
    if (kind === "month") {
      from = Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), 1);
      to = Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1);
    }
    if (kind === "year") {
      from = Date.UTC(d.getUTCFullYear(), 0, 1);
      to = Date.UTC(d.getUTCFullYear() + 1, 0, 1);
    }
    return [from, to - 1];
  }
  function picked() {
    return parse($("date").value) ?? parse(shown ? shown.to.slice(0, 10) : "") ?? Date.now();
  }
  for (const button of document.querySelectorAll("button[data-period]")) {
    button.onclick = () => go(...period(button.dataset.period, picked()), button.dataset.period);
  }
  function step(sign) {
    if (!shown) return;
    if (view.period) {
      const [from, to] = period(view.period, view.from);
      const next = sign < 0 ? period(view.period, from - DAY) : period(view.period, to + 1);
      $("date").value = format(next[0]).slice(0, 10);
      go(next[0], next[1], view.period);
    } else {
      const length = shown.to_ms - shown.from_ms + 1;
      go(shown.from_ms + sign * length, shown.to_ms + sign * length, null);
    }
  }
  $("previous").onclick = () => step(-1);
  $("next").onclick = () => step(1);
  $("last24").onclick = (e) => {
    e.preventDefault();
    go(null, null, null);
  };
  $("log").onchange = () => drawChart().catch(() => {});
  window.onpopstate = () => {
    readAddress();
    follow();
    showPlants();
    refresh();
  };
  let resizing = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => drawChart().catch(() => {}), 300);
  });

  readAddress();
  follow();
  refresh();
  showPlants();
  setInterval(showPlants, 60000);
  showSensors();
  setInterval(showSensors, 5000);
})();
