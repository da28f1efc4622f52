// The planning page: a form for the prediction parameters, the map and the altitude chart.
// Everything is drawn from the service's own answer to POST /api/v1/prediction; nothing is
// fetched from anywhere but this origin unless the operator configured a tile layer.
'use strict';

(function () {
  const STAGE_COLOURS = {ascent: '#c2410c', float: '#7c3aed', descent: '#0f766e'};
  const PREDICTION_URL = '/api/v1/prediction';
  const GROUND_URL = '/api/v1/ground';
  const body = document.body;
  const staticRoot = body.dataset.static || '/static/';

  const form = document.getElementById('flight-form');
  const profile = document.getElementById('profile');
  const submit = document.getElementById('submit');
  const statusLine = document.getElementById('status');
  const errorBox = document.getElementById('error');
  const summary = document.getElementById('summary');
  const keyPoints = document.querySelector('#key-points tbody');
  const kmlLink = document.getElementById('download-kml');
  const csvLink = document.getElementById('download-csv');
  const field = (name) => document.getElementById(name);

  // Which fields each profile sends, in the order the service names a missing one.
  const PROFILE_FIELDS = {
    standard_profile: ['ascent_rate', 'burst_altitude', 'descent_rate'],
    reverse_profile: ['ascent_rate', 'burst_altitude', 'descent_rate'],
    float_profile: ['ascent_rate', 'float_altitude', 'stop_datetime'],
    custom_profile: ['ascent_rate', 'burst_altitude', 'descent_rate', 'ascent_curve', 'descent_curve'],
  };
  const NUMBER_FIELDS = new Set(['launch_latitude', 'launch_longitude', 'launch_altitude',
    'ascent_rate', 'burst_altitude', 'descent_rate', 'float_altitude']);
  const DATETIME_FIELDS = new Set(['launch_datetime', 'stop_datetime']);

  // ---- Times: the form shows UTC in datetime-local fields, the service speaks RFC 3339.

  const pad = (n) => String(n).padStart(2, '0');
  function toLocalInput(date) {
    return `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())}` +
        `T${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}`;
  }
  function fromLocalInput(value) {
    // "2025-06-22T12:00" or with seconds; the form's times are UTC.
    return value.length === 16 ? `${value}:00Z` : `${value}Z`;
  }
  function formatTime(iso) {
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return iso;
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
        `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())} UTC`;
  }
  function formatClock(ms) {
    const d = new Date(ms);
    return `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
  }
  const formatCoord = (v, pos, neg) => `${Math.abs(v).toFixed(4)}° ${v < 0 ? neg : pos}`;
  const formatAltitude = (v) => `${Math.round(v).toLocaleString('en')} m`;

  function setDefaultTimes() {
    const next = new Date();
    next.setUTCMinutes(0, 0, 0);
    next.setUTCHours(next.getUTCHours() + 1);
    field('launch_datetime').value = toLocalInput(next);
    field('stop_datetime').value = toLocalInput(new Date(next.getTime() + 6 * 3600 * 1000));
  }

  // ---- The form.

  function showProfileFields() {
    const chosen = profile.value;
    for (const el of form.querySelectorAll('[data-profiles]')) {
      const shown = el.dataset.profiles.split(' ').includes(chosen);
      el.hidden = !shown;
      for (const input of el.querySelectorAll('input, select')) input.disabled = !shown;
    }
    const reverse = chosen === 'reverse_profile';
    field('point-legend').textContent = reverse ? 'Wanted landing point' : 'Launch';
    field('point-help').textContent = reverse ?
        'Clicking the map sets the point to land at; the launch time is still when it starts.' :
        'Clicking the map sets the launch point.';
    if (choice) choice.setTooltipContent(reverse ? 'Wanted landing point' : 'Launch point');
  }

  function requestBody() {
    const names = ['launch_latitude', 'launch_longitude', 'launch_datetime', 'launch_altitude',
      ...PROFILE_FIELDS[profile.value]];
    const out = {profile: profile.value};
    for (const name of names) {
      const raw = field(name).value.trim();
      if (raw === '') continue;  // left out: the service names what is missing
      if (NUMBER_FIELDS.has(name)) {
        const n = Number(raw);
        out[name] = Number.isFinite(n) ? n : raw;  // a non-number goes as text, to be refused
      } else if (DATETIME_FIELDS.has(name)) {
        out[name] = fromLocalInput(raw);
      } else {
        out[name] = raw;
      }
    }
    return out;
  }

  function showError(message, details) {
    field('error-message').textContent = message;
    field('error-details').textContent = details || '';
    field('error-details').hidden = !details;
    errorBox.hidden = false;
  }
  function clearError() {
    errorBox.hidden = true;
    field('error-message').textContent = '';
    field('error-details').textContent = '';
  }

  // The service's answer as {ok, status, json, text}; a failure to reach it is thrown.
  async function post(params) {
    const res = await fetch(PREDICTION_URL, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'Accept': 'application/json'},
      body: JSON.stringify(params),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { /* not JSON: shown as text below */ }
    return {ok: res.ok, status: res.status, json, text};
  }

  function reportFailure(answer) {
    const j = answer.json || {};
    if (answer.status === 501) {
      showError('Predictions are not available from this service: ' + (j.message || 'status 501'),
          j.details || '');
      return;
    }
    if (typeof j.message === 'string') {
      showError(j.message, typeof j.details === 'string' ? j.details : '');
    } else if (typeof j.error_message === 'string') {
      showError('The request was refused', j.error_message);
    } else {
      showError(`The service answered with status ${answer.status}`, answer.text.slice(0, 300));
    }
  }

  async function onSubmit(event) {
    event.preventDefault();
    clearError();
    submit.disabled = true;
    statusLine.textContent = 'Predicting…';
    const params = requestBody();
    try {
      const answer = await post(params);
      if (answer.ok && answer.json && Array.isArray(answer.json.prediction)) {
        draw(answer.json, params.profile);
        statusLine.textContent = 'Prediction ready.';
      } else {
        reportFailure(answer);
        statusLine.textContent = '';
      }
    } catch (e) {
      showError('The service could not be reached', String(e && e.message || e));
      statusLine.textContent = '';
    } finally {
      submit.disabled = false;
    }
  }

  // ---- The map.

  const map = L.map('map', {worldCopyJump: true, keyboard: true}).setView([52.2, 0.1], 6);
  map.attributionControl.setPrefix('Leaflet');
  let choice = null;  // the point the form holds: launch, or the wanted landing point
  const flightLayer = L.layerGroup().addTo(map);

  function escapeText(text) {
    const div = document.createElement('div');
    div.textContent = text;
    return div.innerHTML;
  }

  async function addBaseLayers() {
    const coast = L.geoJSON(null, {
      attribution: 'Coastlines: Natural Earth',
      interactive: false,
      style: (f) => f.properties.kind === 'border' ?
          {className: 'border', color: '#8a8172', weight: 1, dashArray: '3 3', fill: false} :
          {className: 'land', color: '#8a8172', weight: 1, fillColor: '#f3efe4', fillOpacity: 1},
    });
    const tileUrl = body.dataset.tileUrl;
    if (tileUrl) {
      // The operator's attribution is text, never markup: Leaflet shows attributions as HTML.
      const tiles = L.tileLayer(tileUrl, {
        attribution: escapeText(body.dataset.tileAttribution || ''),
        maxZoom: 19,
      }).addTo(map);
      L.control.layers({'Map tiles': tiles, 'Coastlines only': coast}).addTo(map);
    } else {
      coast.addTo(map);
    }
    try {
      const res = await fetch(staticRoot + 'coastlines.geojson');
      coast.addData(await res.json());
      body.dataset.coastlines = 'loaded';
    } catch (e) {
      statusLine.textContent = 'The coastlines could not be loaded.';
    }
  }

  function normaliseLongitude(lon) {
    return ((((lon + 180) % 360) + 360) % 360) - 180;
  }

  function placeChoice(lat, lon) {
    if (!choice) {
      choice = L.circleMarker([lat, lon], {radius: 7, className: 'choice', color: '#1d4ed8'})
          .bindTooltip('Launch point')
          .addTo(map);
    } else {
      choice.setLatLng([lat, lon]);
    }
  }

  // The launch altitude follows the ground of a clicked point, as the service knows it (its
  // terrain model or the forecast's orography). A sea-level answer knows nothing of the ground,
  // so it replaces only an altitude the map itself filled in, never one the user typed. A slow
  // answer to an earlier click is dropped once a later click has been made.
  let groundAsked = 0;
  let altitudeFromMap = false;
  field('launch_altitude').addEventListener('input', () => { altitudeFromMap = false; });
  async function fillGround(lat, lon) {
    const asked = ++groundAsked;
    let answer;
    try {
      const res = await fetch(GROUND_URL + '?latitude=' + encodeURIComponent(lat) +
          '&longitude=' + encodeURIComponent(lon));
      if (!res.ok) return;  // the route is served only while predictions are on
      answer = await res.json();
    } catch (err) {
      return;  // the altitude stays as it is; the prediction itself reports a dead service
    }
    if (asked !== groundAsked || typeof answer.altitude !== 'number') return;
    if (answer.source === 'sea level' && !altitudeFromMap) return;
    field('launch_altitude').value = String(Math.round(answer.altitude));
    altitudeFromMap = true;
  }

  map.on('click', (e) => {
    const lat = Math.max(-90, Math.min(90, e.latlng.lat));
    const lon = normaliseLongitude(e.latlng.lng);
    field('launch_latitude').value = lat.toFixed(4);
    field('launch_longitude').value = lon.toFixed(4);
    placeChoice(lat, e.latlng.lng);
    fillGround(lat.toFixed(4), lon.toFixed(4));
  });
  for (const name of ['launch_latitude', 'launch_longitude']) {
    field(name).addEventListener('change', () => {
      const lat = Number(field('launch_latitude').value);
      const lon = Number(field('launch_longitude').value);
      if (Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90) placeChoice(lat, lon);
    });
  }

  // Longitudes made continuous along the flight, so a path over the antimeridian is drawn as
  // the short way round rather than across the whole map.
  function unwrap(points) {
    let offset = 0;
    let previous = null;
    return points.map((p) => {
      if (previous !== null) {
        const step = p.longitude + offset - previous;
        if (step > 180) offset -= 360;
        else if (step < -180) offset += 360;
      }
      previous = p.longitude + offset;
      return [p.latitude, previous];
    });
  }

  // ---- Drawing an answer.

  let chart = null;
  let downloadUrls = [];

  // The named points of a flight: what to mark and how to call it.
  function keyPointsOf(stages, profileName) {
    const first = stages[0].trajectory[0];
    const lastStage = stages[stages.length - 1];
    const last = lastStage.trajectory[lastStage.trajectory.length - 1];
    const ascent = stages.find((s) => s.stage === 'ascent');
    const top = ascent ? ascent.trajectory[ascent.trajectory.length - 1] : null;
    const points = [];
    if (profileName === 'reverse_profile') {
      points.push({kind: 'launch', label: 'Launch site found', point: first});
    } else {
      points.push({kind: 'launch', label: 'Launch', point: first});
    }
    if (profileName === 'float_profile') {
      const floats = stages.some((s) => s.stage === 'float');
      if (floats && top) points.push({kind: 'burst', label: 'Float start', point: top});
      points.push({kind: 'landing', label: floats ? 'End of the float' : 'End of the flight (stopped during the ascent)', point: last});
    } else {
      if (top && top !== last) points.push({kind: 'burst', label: 'Burst', point: top});
      points.push({kind: 'landing', label: profileName === 'reverse_profile' ? 'Landing (the point asked for)' : 'Landing', point: last});
    }
    return points;
  }

  function describe(p) {
    return `${formatTime(p.datetime)}, ${formatCoord(p.latitude, 'N', 'S')}, ` +
        `${formatCoord(p.longitude, 'E', 'W')}, ${formatAltitude(p.altitude)}`;
  }

  function popupFor(label, p) {
    const box = document.createElement('div');
    const title = document.createElement('strong');
    title.textContent = label;
    box.append(title);
    for (const line of [formatTime(p.datetime),
      `${formatCoord(p.latitude, 'N', 'S')}, ${formatCoord(p.longitude, 'E', 'W')}`,
      formatAltitude(p.altitude)]) {
      const row = document.createElement('div');
      row.textContent = line;
      box.append(row);
    }
    return box;
  }

  function draw(answer, profileName) {
    const stages = answer.prediction.filter((s) => Array.isArray(s.trajectory) && s.trajectory.length > 0);
    if (stages.length === 0) {
      showError('The service answered without a trajectory', '');
      return;
    }
    flightLayer.clearLayers();
    const all = stages.flatMap((s) => s.trajectory.map((p) => ({stage: s.stage, p})));
    const unwrapped = unwrap(all.map((e) => e.p));
    const at = new Map(all.map((e, i) => [e.p, unwrapped[i]]));
    let bounds = L.latLngBounds([]);
    for (const s of stages) {
      const line = s.trajectory.map((p) => at.get(p));
      L.polyline(line, {
        color: STAGE_COLOURS[s.stage] || '#333',
        weight: 3,
        className: `track track-${s.stage}`,
        interactive: false,
      }).addTo(flightLayer);
      bounds = bounds.extend(line);
    }

    keyPoints.replaceChildren();
    for (const k of keyPointsOf(stages, profileName)) {
      const icon = new L.Icon.Default({className: `marker-${k.kind}`});
      const marker = L.marker(at.get(k.point), {
        icon,
        title: `${k.label}: ${describe(k.point)}`,
        alt: k.label,
        keyboard: true,
      }).bindPopup(popupFor(k.label, k.point)).addTo(flightLayer);

      const row = document.createElement('tr');
      row.dataset.point = k.kind;
      row.dataset.datetime = k.point.datetime;
      row.dataset.latitude = String(k.point.latitude);
      row.dataset.longitude = String(k.point.longitude);
      row.dataset.altitude = String(k.point.altitude);
      const cells = [k.label, formatTime(k.point.datetime), formatCoord(k.point.latitude, 'N', 'S'),
        formatCoord(k.point.longitude, 'E', 'W'), formatAltitude(k.point.altitude)];
      cells.forEach((text, i) => {
        const cell = document.createElement(i === 0 ? 'th' : 'td');
        if (i === 0) cell.scope = 'row';
        cell.textContent = text;
        row.append(cell);
      });
      const show = document.createElement('button');
      show.type = 'button';
      show.textContent = 'Show';
      show.setAttribute('aria-label', `Show ${k.label} on the map`);
      show.addEventListener('click', () => {
        map.panTo(marker.getLatLng());
        marker.openPopup();
      });
      const cell = document.createElement('td');
      cell.append(show);
      row.append(cell);
      keyPoints.append(row);
    }
    if (bounds.isValid()) map.fitBounds(bounds, {padding: [24, 24], maxZoom: 10});

    drawChart(stages);
    makeDownloads(stages, answer, profileName);
    const cycle = answer.dataset ? formatTime(answer.dataset) : 'unknown';
    field('forecast-note').textContent = `A forecast, not a certainty: predicted with the GFS wind ` +
        `forecast of the cycle ${cycle}. Real winds differ from the forecast; plan with a margin.`;
    summary.hidden = false;
  }

  function drawChart(stages) {
    const datasets = stages.map((s) => ({
      label: s.stage,
      data: s.trajectory.map((p) => ({x: Date.parse(p.datetime), y: p.altitude})),
      borderColor: STAGE_COLOURS[s.stage] || '#333',
      backgroundColor: STAGE_COLOURS[s.stage] || '#333',
      pointRadius: 0,
      borderWidth: 2,
      tension: 0,
    }));
    if (chart) chart.destroy();
    field('chart-empty').hidden = true;
    chart = new Chart(field('chart'), {
      type: 'line',
      data: {datasets},
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        interaction: {mode: 'nearest', intersect: false},
        scales: {
          x: {type: 'linear', title: {display: true, text: 'Time (UTC)'},
            ticks: {callback: (v) => formatClock(v), maxTicksLimit: 8}},
          y: {title: {display: true, text: 'Altitude (m)'}, beginAtZero: true},
        },
        plugins: {
          legend: {display: true},
          tooltip: {callbacks: {
            title: (items) => items.length ? formatTime(new Date(items[0].parsed.x).toISOString()) : '',
            label: (item) => `${item.dataset.label}: ${formatAltitude(item.parsed.y)}`,
          }},
        },
      },
    });
    field('chart').setAttribute('aria-label', 'Altitude against time: ' + stages.map((s) => {
      const a = s.trajectory[0], b = s.trajectory[s.trajectory.length - 1];
      return `${s.stage} from ${formatAltitude(a.altitude)} at ${formatClock(Date.parse(a.datetime))} ` +
          `to ${formatAltitude(b.altitude)} at ${formatClock(Date.parse(b.datetime))}`;
    }).join('; '));
  }

  // ---- Downloads, made here from the answer.

  function xml(text) {
    return String(text).replace(/[<>&'"]/g, (c) =>
      ({'<': '&lt;', '>': '&gt;', '&': '&amp;', '\'': '&apos;', '"': '&quot;'})[c]);
  }

  function kmlOf(stages, answer, profileName) {
    const placemarks = stages.map((s) => `
    <Placemark>
      <name>${xml(s.stage)}</name>
      <styleUrl>#${xml(s.stage)}</styleUrl>
      <LineString>
        <altitudeMode>absolute</altitudeMode>
        <coordinates>${s.trajectory.map((p) => `${p.longitude},${p.latitude},${p.altitude}`).join(' ')}</coordinates>
      </LineString>
    </Placemark>`).join('');
    const points = keyPointsOf(stages, profileName).map((k) => `
    <Placemark>
      <name>${xml(k.label)}</name>
      <description>${xml(describe(k.point))}</description>
      <Point>
        <altitudeMode>absolute</altitudeMode>
        <coordinates>${k.point.longitude},${k.point.latitude},${k.point.altitude}</coordinates>
      </Point>
    </Placemark>`).join('');
    // KML colours are aabbggrr.
    const kmlColour = (hex) => `ff${hex.slice(5, 7)}${hex.slice(3, 5)}${hex.slice(1, 3)}`;
    const styles = Object.entries(STAGE_COLOURS).map(([stage, hex]) => `
    <Style id="${stage}"><LineStyle><color>${kmlColour(hex)}</color><width>3</width></LineStyle></Style>`).join('');
    return `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2">
  <Document>
    <name>Predicted balloon flight</name>
    <description>${xml(`Forecast with the GFS cycle ${answer.dataset || 'unknown'}`)}</description>${styles}${placemarks}${points}
  </Document>
</kml>
`;
  }

  function csvOf(stages) {
    const rows = ['stage,datetime,latitude,longitude,altitude'];
    for (const s of stages) {
      for (const p of s.trajectory) rows.push(`${s.stage},${p.datetime},${p.latitude},${p.longitude},${p.altitude}`);
    }
    return rows.join('\n') + '\n';
  }

  function makeDownloads(stages, answer, profileName) {
    for (const url of downloadUrls) URL.revokeObjectURL(url);
    const stamp = stages[0].trajectory[0].datetime.replace(/[^0-9TZ]/g, '');
    const kml = URL.createObjectURL(new Blob([kmlOf(stages, answer, profileName)],
        {type: 'application/vnd.google-earth.kml+xml'}));
    const csv = URL.createObjectURL(new Blob([csvOf(stages)], {type: 'text/csv'}));
    downloadUrls = [kml, csv];
    kmlLink.href = kml;
    kmlLink.download = `flight-${stamp}.kml`;
    csvLink.href = csv;
    csvLink.download = `flight-${stamp}.csv`;
  }

  // ---- Start.

  setDefaultTimes();
  profile.addEventListener('change', showProfileFields);
  form.addEventListener('submit', onSubmit);
  placeChoice(Number(field('launch_latitude').value), Number(field('launch_longitude').value));
  showProfileFields();
  addBaseLayers();
  body.dataset.ready = 'true';
})();
