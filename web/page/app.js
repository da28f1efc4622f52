// The planning page: a form for the prediction parameters, the map and the altitude chart.
// Everything is drawn from the service's own answers to POST /api/v1/prediction and, in the
// other modes, /api/v1/prediction/ensemble, /window and /track; nothing is
// fetched from anywhere but this origin unless the operator configured a tile layer.
'use strict';

(function () {
  const STAGE_COLOURS = {ascent: '#c2410c', float: '#7c3aed', descent: '#0f766e'};
  const OBSERVED_COLOUR = '#1f2328';  // a live flight's track: what was seen, not predicted
  const PREDICTION_URL = '/api/v1/prediction';
  const ENSEMBLE_URL = '/api/v1/prediction/ensemble';
  const WINDOW_URL = '/api/v1/prediction/window';
  const TRACK_URL = '/api/v1/prediction/track';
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
  const spreadSummary = document.getElementById('spread-summary');
  const windowResults = document.getElementById('window-results');
  const launchRows = document.querySelector('#launches tbody');
  const liveResults = document.getElementById('live-results');
  const trackText = document.getElementById('track_text');
  const field = (name) => document.getElementById(name);
  const currentMode = () => form.querySelector('input[name="mode"]:checked').value;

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
  // The spread of each profile's values, shown in per cent and sent as a fraction.
  const SPREAD_FIELDS = {
    standard_profile: ['ascent_rate_spread', 'burst_altitude_spread', 'descent_rate_spread'],
    reverse_profile: ['ascent_rate_spread', 'burst_altitude_spread', 'descent_rate_spread'],
    float_profile: ['ascent_rate_spread', 'float_altitude_spread'],
    custom_profile: ['ascent_rate_spread', 'burst_altitude_spread', 'descent_rate_spread'],
  };
  const SUBMIT_LABELS = {single: 'Predict the flight', spread: 'Predict the spread', window: 'Predict the launches',
    live: 'Predict the rest of the flight'};
  // The profiles a track can be re-predicted with: the service fits a climb, a float and a fall.
  const LIVE_PROFILES = new Set(['standard_profile', 'float_profile']);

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
    followLaunchTime();
  }

  // The window's end stays a day after the launch time until the user sets it.
  let windowEndTyped = false;
  function followLaunchTime() {
    if (windowEndTyped) return;
    const start = Date.parse(fromLocalInput(field('launch_datetime').value));
    if (Number.isFinite(start)) field('window_end').value = toLocalInput(new Date(start + 24 * 3600 * 1000));
  }

  // ---- The form.

  // A field belongs to some profiles, some modes, or both; it is shown when it belongs to the
  // chosen ones. A field inside a hidden group is disabled too, so it leaves the tab order.
  function showFields() {
    const mode = currentMode();
    const live = mode === 'live';
    for (const option of profile.options) option.disabled = live && !LIVE_PROFILES.has(option.value);
    if (live && !LIVE_PROFILES.has(profile.value)) profile.value = 'standard_profile';
    const chosen = profile.value;
    const groups = [...form.querySelectorAll('[data-profiles], [data-modes]')];
    for (const el of groups) {
      el.hidden = (el.dataset.profiles !== undefined && !el.dataset.profiles.split(' ').includes(chosen)) ||
          (el.dataset.modes !== undefined && !el.dataset.modes.split(' ').includes(mode));
    }
    for (const el of groups) {
      for (const input of el.querySelectorAll('input, select, textarea')) {
        input.disabled = input.closest('[data-profiles][hidden], [data-modes][hidden]') !== null;
      }
    }
    submit.textContent = SUBMIT_LABELS[mode];
    const reverse = chosen === 'reverse_profile';
    field('point-legend').textContent = reverse ? 'Wanted landing point' : 'Launch';
    field('point-help').textContent = reverse ?
        'Clicking the map sets the point to land at; the launch time is still when it starts.' :
        'Clicking the map sets the launch point.';
    if (choice) {
      choice.setTooltipContent(reverse ? 'Wanted landing point' : 'Launch point');
      // A live flight starts where its track ends, not at the form's launch point.
      if (live) choice.remove();
      else choice.addTo(map);
    }
    if (!live) clearTimeout(liveTimer);
  }

  function requestBody() {
    const names = ['launch_latitude', 'launch_longitude', 'launch_datetime', 'launch_altitude',
      ...PROFILE_FIELDS[profile.value]];
    const out = {profile: profile.value};
    for (const name of names) {
      const raw = field(name).value.trim();
      if (raw === '') continue;  // left out: the service names what is missing
      if (NUMBER_FIELDS.has(name)) {
        out[name] = numberOrText(raw);
      } else if (DATETIME_FIELDS.has(name)) {
        out[name] = fromLocalInput(raw);
      } else {
        out[name] = raw;
      }
    }
    return out;
  }

  // A non-number goes as text, for the service to refuse with its own words.
  function numberOrText(raw) {
    const n = Number(raw);
    return Number.isFinite(n) ? n : raw;
  }

  // The mode's own parameters, added to the flight's. A field left empty is left out, and the
  // service's default holds.
  function modeParameters(mode) {
    const out = {};
    const take = (name, convert) => {
      const raw = field(name).value.trim();
      if (raw !== '') out[name] = convert(raw);
    };
    if (mode === 'spread') {
      take('members', numberOrText);
      for (const name of SPREAD_FIELDS[profile.value]) {
        take(name, (raw) => {
          const n = Number(raw);
          // Per cent on the form, a fraction for the service; rounded so that 7 % is 0.07.
          return Number.isFinite(n) ? Math.round(n * 1e6) / 1e8 : raw;
        });
      }
      take('cycles', (raw) => raw);
      take('seed', numberOrText);
    } else if (mode === 'window') {
      take('window_end', fromLocalInput);
      take('window_step', (raw) => raw);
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
  async function post(url, params) {
    const res = await fetch(url, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'Accept': 'application/json'},
      body: JSON.stringify(params),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { /* not JSON: shown as text below */ }
    return {ok: res.ok, status: res.status, json, text};
  }

  // read: a live flight's positions, so that a position the service names by its place in the
  // list sent is named by its line in the box too.
  function reportFailure(answer, read) {
    const j = answer.json || {};
    if (read && typeof j.details === 'string') {
      const m = /^track: point (\d+)\b/.exec(j.details);
      const entry = m && read[Number(m[1])];
      if (entry && entry.line !== null) j.details += ` (line ${entry.line} of the track)`;
    }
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

  // What each mode asks, what a good answer holds and how it is shown; show returns the line
  // for the status.
  const MODES = {
    single: {
      url: PREDICTION_URL, busy: 'Predicting…',
      good: (j) => Array.isArray(j.prediction),
      show: (j, params) => {
        clearResults();
        return draw(j, params.profile) ? 'Prediction ready.' : '';
      },
    },
    spread: {
      url: ENSEMBLE_URL, busy: 'Predicting the spread…',
      good: (j) => Array.isArray(j.central) && Array.isArray(j.members),
      show: (j, params) => drawSpread(j, params.profile),
    },
    window: {
      url: WINDOW_URL, busy: 'Predicting the launches…',
      good: (j) => Array.isArray(j.launches),
      show: (j, params) => drawWindow(j, params),
    },
  };

  // Every new request counts here; an answer to a launch chosen from a window is drawn only
  // while nothing was asked after it.
  let asked = 0;

  async function onSubmit(event) {
    event.preventDefault();
    if (currentMode() === 'live') {
      clearTimeout(liveTimer);
      await predictLive(true);
      return;
    }
    clearError();
    const mode = MODES[currentMode()];
    submit.disabled = true;
    statusLine.textContent = mode.busy;
    const params = Object.assign(requestBody(), modeParameters(currentMode()));
    ++asked;
    try {
      const answer = await post(mode.url, params);
      if (answer.ok && answer.json && mode.good(answer.json)) {
        statusLine.textContent = mode.show(answer.json, params);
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
  // Spread and window marks lie under the flight, which is drawn after them.
  const modeLayer = L.layerGroup().addTo(map);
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
    if (currentMode() === 'live') return;  // the launch fields are hidden: nothing to set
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
  // For a live flight (fit: the answer's track_fit) the flight starts at the last position
  // received, and a burst already seen is marked where it was seen.
  function keyPointsOf(stages, profileName, fit) {
    const first = stages[0].trajectory[0];
    const lastStage = stages[stages.length - 1];
    const last = lastStage.trajectory[lastStage.trajectory.length - 1];
    const ascent = stages.find((s) => s.stage === 'ascent');
    const top = ascent ? ascent.trajectory[ascent.trajectory.length - 1] : null;
    const points = [];
    if (fit) {
      if (fit.burst) points.push({kind: 'observed-burst', label: 'Burst (seen in the track)', point: fit.burst});
      points.push({kind: 'start', label: 'Last position received', point: first});
    } else if (profileName === 'reverse_profile') {
      points.push({kind: 'launch', label: 'Launch site found', point: first});
    } else {
      points.push({kind: 'launch', label: 'Launch', point: first});
    }
    if (profileName === 'float_profile') {
      const floats = stages.some((s) => s.stage === 'float');
      if (floats && top) points.push({kind: 'burst', label: 'Float start', point: top});
      points.push({kind: 'landing', label: floats ? 'End of the float' : 'End of the flight (stopped during the ascent)', point: last});
    } else {
      if (top && top !== last) points.push({kind: 'burst', label: fit ? 'Burst (predicted)' : 'Burst', point: top});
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

  // Draws one flight; the map is fitted to it and to also (bounds of marks drawn beside it).
  // Answers whether there was a flight to draw.
  // observed: the positions of a live flight's track, drawn in the chart beside the prediction.
  function draw(answer, profileName, also, observed) {
    const stages = answer.prediction.filter((s) => Array.isArray(s.trajectory) && s.trajectory.length > 0);
    if (stages.length === 0) {
      showError('The service answered without a trajectory', '');
      return false;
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
    for (const k of keyPointsOf(stages, profileName, answer.track_fit)) {
      const icon = new L.Icon.Default({className: `marker-${k.kind}`});
      // A point of a flight's own track, or one beside it (a live flight's burst seen earlier).
      const where = at.get(k.point) || [k.point.latitude, near(k.point.longitude, unwrapped[0][1])];
      const marker = L.marker(where, {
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
    if (also && also.isValid()) bounds = bounds.extend(also);
    if (bounds.isValid()) map.fitBounds(bounds, {padding: [24, 24], maxZoom: 10});

    drawChart(stages, observed);
    makeDownloads(stages, answer, profileName);
    const cycle = answer.dataset ? formatTime(answer.dataset) : 'unknown';
    field('forecast-note').textContent = `A forecast, not a certainty: predicted with the GFS wind ` +
        `forecast of the cycle ${cycle}. Real winds differ from the forecast; plan with a margin.`;
    summary.hidden = false;
    return true;
  }

  // Everything an earlier answer drew, of any mode.
  function clearResults() {
    modeLayer.clearLayers();
    flightLayer.clearLayers();
    windowMarks = [];
    keyPoints.replaceChildren();
    launchRows.replaceChildren();
    summary.hidden = true;
    spreadSummary.hidden = true;
    windowResults.hidden = true;
    liveResults.hidden = true;
    if (chart) chart.destroy();
    chart = null;
    field('chart-empty').hidden = false;
    field('chart').setAttribute('aria-label', 'Altitude against time');
  }

  // lon moved by whole turns to within half a turn of ref: marks beside a flight that crossed
  // the antimeridian are drawn on its side of the map, as its track is.
  function near(lon, ref) {
    return lon + 360 * Math.round((ref - lon) / 360);
  }
  function ringNear(ring, ref) {
    const points = unwrap(ring.map(([lon, lat]) => ({latitude: lat, longitude: lon})));
    if (points.length === 0) return points;
    const shift = near(points[0][1], ref) - points[0][1];
    return points.map(([lat, lon]) => [lat, lon + shift]);
  }

  const formatKm = (metres) => `${(metres / 1000).toFixed(1)} km`;
  function formatDuration(seconds) {
    const minutes = Math.round(seconds / 60);
    return minutes < 60 ? `${minutes} min` : `${Math.floor(minutes / 60)} h ${pad(minutes % 60)} min`;
  }

  // ---- Spread: the members' end points as a cloud, the regions holding 50 % and 90 % of
  // them, and the flight with the rates as given drawn as a single flight is.

  function drawSpread(answer, profileName) {
    clearResults();
    const reverse = profileName === 'reverse_profile';
    const central = answer.central.filter((s) => Array.isArray(s.trajectory) && s.trajectory.length > 0);
    const track = unwrap(central.flatMap((s) => s.trajectory));
    // Forward, the cloud is of landings near the flight's end; reversed, of launch sites near
    // its start.
    const ref = track.length ? track[reverse ? 0 : track.length - 1][1] : 0;
    let bounds = L.latLngBounds([]);

    const features = (answer.regions && Array.isArray(answer.regions.features)) ? answer.regions.features : [];
    // The wider region first, so that the narrower one lies on top of it.
    const sorted = [...features].sort((a, b) => (b.properties.probability || 0) - (a.properties.probability || 0));
    for (const f of sorted) {
      const g = f.geometry || {};
      const polygons = g.type === 'MultiPolygon' ? g.coordinates : g.type === 'Polygon' ? [g.coordinates] : [];
      const percent = Math.round((f.properties.probability || 0) * 100);
      for (const rings of polygons) {
        // The first ring is the outline, any others holes; Leaflet cuts them out (even-odd).
        const latlngs = rings.map((r) => ringNear(r, ref));
        const region = L.polygon(latlngs, {
          className: `region region-${percent}`,
          color: percent <= 50 ? '#b45309' : '#d97706',
          weight: 1,
          fillColor: percent <= 50 ? '#f59e0b' : '#fcd34d',
          fillOpacity: percent <= 50 ? 0.35 : 0.25,
          interactive: false,
        }).addTo(modeLayer);
        bounds = bounds.extend(region.getBounds());
      }
    }

    const flown = answer.members.filter((m) => !m.error && (reverse ? m.launch : m.landing));
    for (const m of flown) {
      const p = reverse ? m.launch : m.landing;
      const at = [p.latitude, near(p.longitude, ref)];
      L.circleMarker(at, {
        radius: 2.5, className: 'member', color: '#1e3a5f', weight: 0, fillColor: '#1e3a5f', fillOpacity: 0.7,
        interactive: false,
      }).addTo(modeLayer);
      bounds = bounds.extend(at);
    }

    if (central.length > 0) draw({prediction: central, dataset: answer.dataset}, profileName, bounds);
    else if (bounds.isValid()) map.fitBounds(bounds, {padding: [24, 24], maxZoom: 10});

    const meta = answer.metadata || {};
    const s = answer.summary || {};
    const median = reverse ? s.launch_median : s.landing_median;
    const count = answer.members.length;
    field('spread-title').textContent = `Spread of ${count} flights`;
    field('spread-median-label').textContent = reverse ? 'Median launch site' : 'Median landing';
    const medianBox = field('spread-median');
    if (median) {
      medianBox.textContent = `${formatCoord(median.latitude, 'N', 'S')}, ${formatCoord(median.longitude, 'E', 'W')}`;
      medianBox.dataset.latitude = String(median.latitude);
      medianBox.dataset.longitude = String(median.longitude);
    } else {
      medianBox.textContent = 'none: no flight of the spread could be flown';
    }
    const distances = s.distance_percentiles || {};
    const parts = [];
    for (const share of ['50', '90', '95']) {
      if (typeof distances[share] !== 'number') continue;
      const item = document.createElement('span');
      item.className = 'distance';
      item.dataset.percent = share;
      item.dataset.metres = String(distances[share]);
      item.textContent = `${share} % within ${formatKm(distances[share])}`;
      parts.push(item);
    }
    const distanceBox = field('spread-distances');
    distanceBox.replaceChildren();
    parts.forEach((item, i) => distanceBox.append(...(i ? ['; ', item] : [item])));
    const cycles = field('spread-cycles');
    cycles.replaceChildren(...(meta.cycles || []).map((c) => {
      const li = document.createElement('li');
      li.dataset.cycle = c;
      li.textContent = formatTime(c) + (c === answer.dataset ? ' (current)' : '');
      return li;
    }));
    field('spread-seed').textContent = meta.seed !== undefined ? String(meta.seed) : '';

    const failed = answer.members.filter((m) => m.error);
    const failedLine = field('spread-failed');
    failedLine.hidden = failed.length === 0;
    failedLine.textContent = failed.length === 0 ? '' :
        `${failed.length} of the ${count} flights could not be flown: ${failed[0].error.message || 'no reason given'}` +
        (failed[0].error.details ? ` (${failed[0].error.details})` : '') + '.';
    spreadSummary.dataset.members = String(count);
    spreadSummary.dataset.drawn = String(flown.length);
    spreadSummary.hidden = false;
    return `Spread ready: ${flown.length} of ${count} flights.`;
  }

  // ---- Launch window: each launch's landing coloured by its launch time, listed beside; the
  // chosen launch is predicted on its own and drawn as a single flight.

  // A sequential scale from dark violet to orange (plasma, stopped before its pale yellow so
  // that the last launches still stand out on the land's colour). The ramp of .time-ramp in
  // style.css shows the same stops.
  const RAMP = [[0x0d, 0x08, 0x87], [0x6a, 0x00, 0xa8], [0xb1, 0x2a, 0x90], [0xe1, 0x64, 0x62], [0xfc, 0xa6, 0x36]];
  function rampColour(t) {
    const x = Math.max(0, Math.min(1, t)) * (RAMP.length - 1);
    const i = Math.min(RAMP.length - 2, Math.floor(x));
    const f = x - i;
    return '#' + RAMP[i].map((c, k) => Math.round(c + (RAMP[i + 1][k] - c) * f).toString(16).padStart(2, '0')).join('');
  }

  let windowMarks = [];  // {entry, marker, button} of each launch that landed
  let windowParams = null;  // the flight parameters the window was asked with

  function drawWindow(answer, params) {
    clearResults();
    windowParams = Object.assign({}, params);
    delete windowParams.window_end;
    delete windowParams.window_step;
    const launches = answer.launches;
    const times = launches.map((l) => Date.parse(l.launch_datetime));
    const first = times.length ? Math.min(...times) : 0;
    const last = times.length ? Math.max(...times) : 0;
    const colourOf = (t) => rampColour(last > first ? (t - first) / (last - first) : 0);
    // Landings are drawn on the side of the map of the launch point, so a window whose
    // landings straddle the antimeridian stays together.
    const ref = Number(params.launch_longitude) || 0;
    let bounds = L.latLngBounds([]);

    launches.forEach((entry, i) => {
      const colour = colourOf(times[i]);
      const row = document.createElement('tr');
      row.dataset.launchDatetime = entry.launch_datetime;
      row.dataset.colour = colour;
      const head = document.createElement('th');
      head.scope = 'row';
      const swatch = document.createElement('span');
      swatch.className = 'swatch';
      swatch.setAttribute('aria-hidden', 'true');
      // A CSSOM property: the page's policy forbids style attributes, not this.
      swatch.style.backgroundColor = colour;
      head.append(swatch);
      row.append(head);
      if (entry.error || !entry.landing) {
        head.append(formatTime(entry.launch_datetime));
        row.classList.add('failed');
        const cell = document.createElement('td');
        cell.colSpan = 3;
        const e = entry.error || {};
        cell.textContent = (e.message || 'no landing') + (e.details ? `: ${e.details}` : '');
        cell.className = 'launch-error';
        row.append(cell);
        launchRows.append(row);
        return;
      }
      const p = entry.landing;
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'launch';
      button.textContent = formatTime(entry.launch_datetime);
      button.setAttribute('aria-pressed', 'false');
      button.setAttribute('aria-label', `Show the flight launched at ${formatTime(entry.launch_datetime)}`);
      head.append(button);
      for (const text of [formatCoord(p.latitude, 'N', 'S'), formatCoord(p.longitude, 'E', 'W'),
        typeof entry.duration === 'number' ? formatDuration(entry.duration) : '']) {
        const cell = document.createElement('td');
        cell.textContent = text;
        row.append(cell);
      }
      launchRows.append(row);

      const at = [p.latitude, near(p.longitude, ref)];
      const marker = L.circleMarker(at, {
        radius: 7, className: 'window-landing', color: '#1f2328', weight: 1, fillColor: colour, fillOpacity: 0.95,
        // A click on a landing chooses its launch and must not move the launch point too.
        bubblingMouseEvents: false,
      }).bindTooltip(`Launched ${formatTime(entry.launch_datetime)}`).addTo(modeLayer);
      const mark = {entry, marker, button};
      marker.on('click', () => chooseLaunch(mark));
      button.addEventListener('click', () => chooseLaunch(mark));
      windowMarks.push(mark);
      bounds = bounds.extend(at);
    });

    field('window-first').textContent = times.length ? formatTime(new Date(first).toISOString()) : '';
    field('window-last').textContent = times.length ? formatTime(new Date(last).toISOString()) : '';
    field('window-title').textContent = `Launch window: ${launches.length} launches`;
    if (bounds.isValid()) map.fitBounds(bounds, {padding: [24, 24], maxZoom: 10});
    windowResults.hidden = false;
    const landed = windowMarks.length;
    return `Window ready: ${landed} of ${launches.length} launches landed. Choose one to see its flight.`;
  }

  async function chooseLaunch(mark) {
    clearError();
    for (const m of windowMarks) {
      const chosen = m === mark;
      m.button.setAttribute('aria-pressed', String(chosen));
      m.button.closest('tr').classList.toggle('chosen', chosen);
      m.marker.setStyle({weight: chosen ? 3 : 1, radius: chosen ? 9 : 7});
    }
    mark.marker.bringToFront();  // landings close together overlap; the chosen one shows whole
    const params = Object.assign({}, windowParams, {launch_datetime: mark.entry.launch_datetime});
    const when = formatTime(mark.entry.launch_datetime);
    statusLine.textContent = `Predicting the flight launched at ${when}…`;
    const mine = ++asked;
    try {
      const answer = await post(PREDICTION_URL, params);
      if (mine !== asked) return;  // another launch was chosen, or a new window asked for
      if (answer.ok && answer.json && Array.isArray(answer.json.prediction)) {
        if (draw(answer.json, params.profile)) statusLine.textContent = `Flight launched at ${when} ready.`;
      } else {
        reportFailure(answer);
        statusLine.textContent = '';
      }
    } catch (e) {
      if (mine !== asked) return;
      showError('The service could not be reached', String(e && e.message || e));
      statusLine.textContent = '';
    }
  }

  function drawChart(stages, observed) {
    const datasets = stages.map((s) => ({
      label: s.stage,
      data: s.trajectory.map((p) => ({x: Date.parse(p.datetime), y: p.altitude})),
      borderColor: STAGE_COLOURS[s.stage] || '#333',
      backgroundColor: STAGE_COLOURS[s.stage] || '#333',
      pointRadius: 0,
      borderWidth: 2,
      tension: 0,
    }));
    if (observed && observed.length > 0) {
      datasets.unshift({
        label: 'track received',
        data: observed.map((p) => ({x: Date.parse(p.datetime), y: p.altitude})),
        borderColor: OBSERVED_COLOUR,
        backgroundColor: OBSERVED_COLOUR,
        pointRadius: 1.5,
        borderWidth: 1.5,
        tension: 0,
      });
    }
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

  // Each stage carries its points' times beside its line, so that a download read back in the
  // Live flight mode (readKml) is a track again; a LineString alone has no times.
  function kmlOf(stages, answer, profileName) {
    const placemarks = stages.map((s) => `
    <Placemark>
      <name>${xml(s.stage)}</name>
      <styleUrl>#${xml(s.stage)}</styleUrl>
      <ExtendedData><Data name="datetimes"><value>${s.trajectory.map((p) => xml(p.datetime)).join(' ')}</value></Data></ExtendedData>
      <LineString>
        <altitudeMode>absolute</altitudeMode>
        <coordinates>${s.trajectory.map((p) => `${p.longitude},${p.latitude},${p.altitude}`).join(' ')}</coordinates>
      </LineString>
    </Placemark>`).join('');
    const points = keyPointsOf(stages, profileName, answer.track_fit).map((k) => `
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

  // ---- Live flight: the positions received so far, read from the box as CSV or KML, sent to
  // the service, which predicts the rest of the flight from the last of them.

  // A column of a CSV header and the names it may go by; the page's own download adds a stage
  // column, which is not needed.
  const TRACK_COLUMNS = {
    datetime: ['datetime', 'time', 'timestamp'],
    latitude: ['latitude', 'lat'],
    longitude: ['longitude', 'lon', 'lng'],
    altitude: ['altitude', 'alt'],
  };

  // A track that cannot be read; its message is shown as the error's details.
  class TrackError extends Error {}

  // The positions of the box's text, each with the line it came from (null for KML), in the
  // order written: the service sorts them and drops repeats itself.
  function readTrack(text) {
    const trimmed = text.trim();
    if (trimmed === '') throw new TrackError('the track is empty: paste positions or open a file');
    return trimmed.startsWith('<') ? readKml(trimmed) : readCsv(text);
  }

  function readCsv(text) {
    const lines = text.split(/\r\n|\n|\r/);
    let columns = null;  // name -> index
    let width = 4;
    const out = [];
    lines.forEach((raw, i) => {
      const line = raw.trim();
      const number = i + 1;
      if (line === '' || line.startsWith('#')) return;
      const cells = line.split(',').map((c) => c.trim());
      if (columns === null) {
        const names = cells.map((c) => c.toLowerCase());
        const isHeader = names.some((n) => Object.values(TRACK_COLUMNS).some((a) => a.includes(n)));
        columns = {};
        if (isHeader) {
          for (const [name, aliases] of Object.entries(TRACK_COLUMNS)) {
            const at = names.findIndex((n) => aliases.includes(n));
            if (at < 0) throw new TrackError(`line ${number}: the header has no ${name} column`);
            columns[name] = at;
          }
          width = cells.length;
          return;
        }
        // No header: the service's own order.
        Object.keys(TRACK_COLUMNS).forEach((name, k) => { columns[name] = k; });
      }
      if (cells.length !== width) {
        throw new TrackError(`line ${number}: expected ${width} fields, found ${cells.length}`);
      }
      const p = {datetime: cells[columns.datetime]};
      for (const name of ['latitude', 'longitude', 'altitude']) {
        const n = Number(cells[columns[name]]);
        if (cells[columns[name]] === '' || !Number.isFinite(n)) {
          throw new TrackError(`line ${number}: the ${name} is not a number: "${cells[columns[name]]}"`);
        }
        p[name] = n;
      }
      out.push({position: p, line: number});
    });
    return out;
  }

  // Timed positions of a KML file: gx:Track elements (as trackers and Google Earth write them)
  // and this page's own downloads, whose lines carry their times in ExtendedData.
  function readKml(text) {
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    if (doc.getElementsByTagName('parsererror').length > 0) throw new TrackError('the KML is not well-formed XML');
    const byName = (root, name) => [...root.getElementsByTagNameNS('*', name)];
    const out = [];
    const add = (when, lon, lat, alt) => {
      const p = {datetime: when, latitude: Number(lat), longitude: Number(lon), altitude: Number(alt || 0)};
      if (![p.latitude, p.longitude, p.altitude].every(Number.isFinite)) {
        throw new TrackError(`the KML has a position that is not numbers: "${lon},${lat},${alt}"`);
      }
      out.push({position: p, line: null});
    };
    for (const track of byName(doc, 'Track')) {
      const whens = byName(track, 'when').map((e) => e.textContent.trim());
      const coords = byName(track, 'coord').map((e) => e.textContent.trim().split(/\s+/));
      if (whens.length !== coords.length) throw new TrackError('a gx:Track of the KML has not a time for each position');
      whens.forEach((w, i) => add(w, ...coords[i]));
    }
    for (const placemark of byName(doc, 'Placemark')) {
      const data = byName(placemark, 'Data').find((d) => d.getAttribute('name') === 'datetimes');
      const line = byName(placemark, 'LineString')[0];
      if (!data || !line) continue;
      const whens = data.textContent.trim().split(/\s+/);
      const coords = byName(line, 'coordinates')[0].textContent.trim().split(/\s+/).map((c) => c.split(','));
      if (whens.length !== coords.length) throw new TrackError('a line of the KML has not a time for each position');
      whens.forEach((w, i) => add(w, ...coords[i]));
    }
    if (out.length === 0) {
      throw new TrackError('the KML holds no timed positions (a gx:Track, or a KML downloaded from this page)');
    }
    return out;
  }

  // The plan of the flight: the chosen profile's fields, the ascent rate only when given (the
  // service fits it otherwise).
  function liveRequest(read) {
    const out = {track: read.map((r) => r.position), profile: profile.value, correct_winds: field('correct_winds').checked};
    for (const name of PROFILE_FIELDS[profile.value]) {
      if (name === 'ascent_rate') continue;
      const raw = field(name).value.trim();
      if (raw === '') continue;
      out[name] = DATETIME_FIELDS.has(name) ? fromLocalInput(raw) : numberOrText(raw);
    }
    const rate = field('live_ascent_rate').value.trim();
    if (rate !== '') out.ascent_rate = numberOrText(rate);
    return out;
  }

  let liveTimer = 0;
  let livePredicted = false;  // from then on, a changed track is sent again by itself
  const LIVE_DEBOUNCE_MS = 800;

  function trackChanged() {
    clearTimeout(liveTimer);
    if (currentMode() !== 'live' || !livePredicted) return;
    liveTimer = setTimeout(() => predictLive(false), LIVE_DEBOUNCE_MS);
  }

  // explicit: asked for with the button (which waits for the answer), not by a changed track.
  async function predictLive(explicit) {
    const mine = ++asked;
    let read;
    try {
      read = readTrack(trackText.value);
    } catch (e) {
      if (!(e instanceof TrackError)) throw e;
      showError('The track could not be read', e.message);
      statusLine.textContent = livePredicted ? 'The map still shows the prediction of the last track read.' : '';
      return;
    }
    clearError();
    const params = liveRequest(read);
    if (explicit) submit.disabled = true;
    statusLine.textContent = explicit ? 'Predicting the rest of the flight…' : 'Updating the prediction with the new track…';
    let answer;
    try {
      answer = await post(TRACK_URL, params);
    } catch (e) {
      if (mine !== asked) return;
      showError('The service could not be reached', String(e && e.message || e));
      statusLine.textContent = '';
      return;
    } finally {
      if (explicit) submit.disabled = false;
    }
    if (mine !== asked) return;  // the track changed again, or another request was made
    if (currentMode() !== 'live') {  // the user moved on to another mode meanwhile
      statusLine.textContent = '';
      return;
    }
    if (answer.ok && answer.json && Array.isArray(answer.json.prediction) && answer.json.track_fit) {
      statusLine.textContent = drawLive(answer.json, params);
      livePredicted = true;
    } else {
      reportFailure(answer, read);
      statusLine.textContent = livePredicted ? 'The map still shows the prediction of the last track accepted.' : '';
    }
  }

  // Great-circle distance in metres, on a sphere of the Earth's mean radius.
  function distance(a, b) {
    const rad = Math.PI / 180;
    const dLat = (b.latitude - a.latitude) * rad;
    const dLon = (b.longitude - a.longitude) * rad;
    const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.latitude * rad) * Math.cos(b.latitude * rad) * Math.sin(dLon / 2) ** 2;
    return 2 * 6371008.8 * Math.asin(Math.min(1, Math.sqrt(h)));
  }

  const PHASES = {ascent: 'Ascending', float: 'Floating', descent: 'Descending'};

  function drawLive(answer, params) {
    clearResults();
    const fit = answer.track_fit;
    const stages = answer.prediction.filter((s) => Array.isArray(s.trajectory) && s.trajectory.length > 0);
    const observed = [...params.track].sort((a, b) => Date.parse(a.datetime) - Date.parse(b.datetime));
    const outliers = Array.isArray(fit.outliers) ? fit.outliers : [];
    const isOutlier = (p) => outliers.some((o) => o.datetime === p.datetime && o.latitude === p.latitude &&
        o.longitude === p.longitude && o.altitude === p.altitude);
    const kept = observed.filter((p) => !isOutlier(p));
    // On the side of the map of the flight's start, as its predicted rest is drawn.
    const ref = stages.length ? stages[0].trajectory[0].longitude : (kept.length ? kept[kept.length - 1].longitude : 0);
    const line = unwrap(kept);
    const shift = line.length ? near(line[line.length - 1][1], ref) - line[line.length - 1][1] : 0;
    const at = line.map(([lat, lon]) => [lat, lon + shift]);
    let bounds = L.latLngBounds(at);
    L.polyline(at, {color: OBSERVED_COLOUR, weight: 2, className: 'observed', interactive: false}).addTo(modeLayer);
    for (const point of at) {
      L.circleMarker(point, {
        radius: 2, className: 'observed-point', color: OBSERVED_COLOUR, weight: 0, fillColor: OBSERVED_COLOUR,
        fillOpacity: 1, interactive: false,
      }).addTo(modeLayer);
    }
    for (const o of outliers) {
      const point = [o.latitude, near(o.longitude, ref)];
      L.circleMarker(point, {
        radius: 5, className: 'outlier', color: '#6e7781', weight: 2, dashArray: '2 2', fill: false,
      }).bindTooltip(`Set aside as an outlier: ${describe(o)}`).addTo(modeLayer);
      bounds = bounds.extend(point);
    }
    const uncorrected = fit.uncorrected && fit.uncorrected.landing;
    if (uncorrected) {
      const point = [uncorrected.latitude, near(uncorrected.longitude, ref)];
      L.circleMarker(point, {
        radius: 7, className: 'uncorrected-landing', color: '#0f766e', weight: 1.5, opacity: 0.6,
        dashArray: '3 3', fillColor: '#0f766e', fillOpacity: 0.15,
      }).bindTooltip(`Without the wind corrections: ${describe(uncorrected)}`).addTo(modeLayer);
      bounds = bounds.extend(point);
    }
    if (!draw(answer, params.profile, bounds, kept)) return '';

    const float = params.profile === 'float_profile';
    const phase = field('live-phase');
    phase.textContent = `${PHASES[fit.phase] || fit.phase}` +
        (typeof fit.vertical_rate === 'number' ? ` (now ${fit.vertical_rate > 0 ? '+' : ''}${fit.vertical_rate.toFixed(1)} m/s)` : '');
    phase.dataset.phase = fit.phase;
    const positions = [`${fit.positions} used`];
    if (fit.duplicates) positions.push(`${fit.duplicates} repeated and dropped`);
    if (outliers.length) positions.push(`${outliers.length} set aside as outliers`);
    field('live-positions').textContent = positions.join(', ');
    const rate = (r, dt, dd) => {
      field(dd).textContent = r ? `${r.value.toFixed(2)} m/s, ${r.fitted ? 'fitted from the track' : 'from the plan'}` : '';
      field(dd).dataset.fitted = r ? String(r.fitted) : '';
      field(dd).hidden = !r;
      if (dt) field(dt).hidden = !r;
    };
    rate(fit.ascent_rate, null, 'live-ascent');
    rate(float ? null : fit.descent_rate, 'live-descent-label', 'live-descent');
    const burst = field('live-burst');
    burst.textContent = fit.burst ? `${describe(fit.burst)}` : 'not yet';
    burst.dataset.altitude = fit.burst ? String(fit.burst.altitude) : '';
    const contradicted = Array.isArray(fit.plan_contradicted) ? fit.plan_contradicted : [];
    field('live-contradicted').replaceChildren(...(contradicted.length ? contradicted : ['nothing']).map((text) => {
      const li = document.createElement('li');
      li.textContent = text;
      return li;
    }));
    const end = stages[stages.length - 1].trajectory[stages[stages.length - 1].trajectory.length - 1];
    const away = field('live-uncorrected');
    field('live-uncorrected-label').textContent = float ? 'End without the corrections' : 'Landing without the corrections';
    if (uncorrected) {
      const metres = distance(end, uncorrected);
      away.textContent = `${formatKm(metres)} from the ${float ? 'end' : 'landing'} predicted with them`;
      away.dataset.metres = String(metres);
    } else {
      away.textContent = 'the same: no wind was corrected';
      away.dataset.metres = '0';
    }

    const bands = Array.isArray(fit.wind_corrections) ? fit.wind_corrections : [];
    const rows = document.querySelector('#wind-corrections tbody');
    rows.replaceChildren(...bands.map((b) => {
      const row = document.createElement('tr');
      // Rounded before printing, so that a breath of west wind is not shown as "-0.0".
      const speed = (v) => (Math.round(v * 10) / 10 || 0).toFixed(1);
      [`${formatAltitude(b.bottom)} to ${formatAltitude(b.top)}`, speed(b.east), speed(b.north),
        String(b.observations)].forEach((text, i) => {
        const cell = document.createElement(i === 0 ? 'th' : 'td');
        if (i === 0) cell.scope = 'row';
        cell.textContent = text;
        row.append(cell);
      });
      return row;
    }));
    field('wind-corrections').hidden = bands.length === 0;
    field('wind-corrections-caption').textContent = `Wind corrections: ${bands.length} altitude bands`;
    const none = field('live-no-corrections');
    none.hidden = bands.length > 0;
    none.textContent = params.correct_winds ? 'The track corrects no winds: too few positions to compare with the forecast.' :
        'The winds were not corrected with the track: the forecast alone is flown.';
    liveResults.dataset.corrections = String(bands.length);
    liveResults.hidden = false;
    return `Rest of the flight ready: ${(PHASES[fit.phase] || fit.phase).toLowerCase()}, from ${fit.positions} positions.`;
  }

  async function loadTrackFile(file) {
    if (!file) return;
    try {
      trackText.value = await file.text();
    } catch (e) {
      showError('The file could not be read', String(e && e.message || e));
      return;
    }
    trackChanged();
  }

  trackText.addEventListener('input', trackChanged);
  field('track_file').addEventListener('change', (e) => loadTrackFile(e.target.files[0]));
  trackText.addEventListener('dragover', (e) => {
    if (![...e.dataTransfer.types].includes('Files')) return;
    e.preventDefault();
    trackText.classList.add('dropping');
  });
  trackText.addEventListener('dragleave', () => trackText.classList.remove('dropping'));
  trackText.addEventListener('drop', (e) => {
    if (e.dataTransfer.files.length === 0) return;  // dropped text is inserted as usual
    e.preventDefault();
    trackText.classList.remove('dropping');
    loadTrackFile(e.dataTransfer.files[0]);
  });

  // ---- Start.

  setDefaultTimes();
  profile.addEventListener('change', showFields);
  for (const radio of form.querySelectorAll('input[name="mode"]')) radio.addEventListener('change', showFields);
  field('launch_datetime').addEventListener('change', followLaunchTime);
  field('window_end').addEventListener('input', () => { windowEndTyped = true; });
  form.addEventListener('submit', onSubmit);
  placeChoice(Number(field('launch_latitude').value), Number(field('launch_longitude').value));
  showFields();
  addBaseLayers();
  body.dataset.ready = 'true';
})();
