// The gate monitor's page: the live picture, the figures and the passages,
// kept up to date from the monitor's own API. Paths are relative, so the
// page also works behind a reverse proxy under a path of its own.
'use strict';

const PASSAGES_SHOWN = 20;
const PASSAGES_EVERY_MS = 250;
const STATUS_EVERY_MS = 1000;
const STREAM_RETRY_MS = 3000;
// A monitor that takes longer than this to answer counts as unreachable: a
// stopped process or a dead network path leaves a request waiting for ever.
const ANSWER_WITHIN_MS = 5000;

let lastPassageId = null;
let streamStartedAt = 0;
let monitorReachable = true;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

async function getJson(url) {
  const response = await fetch(url, { cache: 'no-store', credentials: 'same-origin',
                                      signal: AbortSignal.timeout(ANSWER_WITHIN_MS) });
  if (!response.ok) throw new Error(url + ': ' + response.status);
  return response.json();
}

function startStream() {
  const live = document.getElementById('live');
  live.onload = () => { document.body.dataset.live = 'yes'; };
  live.onerror = () => {
    document.body.dataset.live = 'no';
    setTimeout(startStream, STREAM_RETRY_MS);
  };
  streamStartedAt = Date.now();
  live.src = 'stream.mjpg?start=' + streamStartedAt;
}

// A stream that ends (the monitor restarted, the recording ended) fires no
// event in the browser: the picture just stops. The status tells: the
// monitor was unreachable and is back, or it serves no stream client while
// this page believes it is one.
function streamLost(status) {
  const settled = Date.now() - streamStartedAt > STREAM_RETRY_MS;
  return !monitorReachable || (settled && document.body.dataset.live === 'yes' && status.stream_clients === 0);
}

function showPlates(list, vehicles) {
  list.replaceChildren(...vehicles.map((vehicle) => {
    const item = element('li');
    const plate = typeof vehicle === 'string' ? vehicle : vehicle.plate;
    item.append(element('span', 'plate', plate));
    if (vehicle.description) item.append(' ', element('span', 'muted', vehicle.description));
    return item;
  }));
}

function showStatus(status) {
  const camera = document.getElementById('camera');
  camera.dataset.state = status.camera;
  camera.textContent = 'camera: ' + status.camera;
  document.getElementById('fps').textContent = status.fps_recent.toFixed(1);
  document.getElementById('lag').textContent = Math.round(status.lag_recent_ms) + ' ms';
  document.getElementById('frames').textContent = status.frames_recognised;
  document.getElementById('dropped').textContent = status.frames_dropped;
  document.getElementById('passage-count').textContent = status.passages;
  document.getElementById('journal').textContent =
    status.journal === '' ? 'off' : status.journal_failing === '' ? 'written' : 'failing: ' + status.journal_failing;
  showPlates(document.getElementById('site-vehicles'), status.site_vehicles);
  showPlates(document.getElementById('other-vehicles'), status.other_vehicles);
}

async function refreshStatus() {
  try {
    const status = await getJson('api/status');
    showStatus(status);
    if (streamLost(status)) startStream();
    monitorReachable = true;
  } catch (error) {
    const camera = document.getElementById('camera');
    camera.dataset.state = 'unreachable';
    camera.textContent = 'monitor unreachable';
    monitorReachable = false;
  }
  setTimeout(refreshStatus, STATUS_EVERY_MS);
}

function passageItem(passage) {
  const item = element('li', passage.site ? 'site' : 'other');
  item.dataset.id = passage.id;
  if (passage.photo) {
    const photo = element('img', 'frame-photo');
    photo.alt = 'passage ' + passage.id;
    photo.src = 'api/passages/' + passage.id + '/frame.jpg';
    item.append(photo);
  }
  const line = element('div');
  line.append(element('span', 'plate', passage.plate), ' ',
              element('span', 'muted', passage.time.slice(11, 19)));
  item.append(line);
  item.append(element('div', 'muted', passage.site ? passage.description : '非本园区车辆'));
  if (passage.plate_photo) {
    const plate = element('img', 'plate-photo');
    plate.alt = passage.plate;
    plate.src = 'api/passages/' + passage.id + '/plate.jpg';
    item.append(plate);
  }
  return item;
}

async function refreshPassages() {
  const note = document.getElementById('passages-note');
  try {
    const url = lastPassageId === null ? 'api/passages?limit=' + PASSAGES_SHOWN
                                       : 'api/passages?since=' + lastPassageId;
    const answer = await getJson(url);
    const list = document.getElementById('passage-list');
    for (const passage of answer.passages) {
      list.prepend(passageItem(passage));
      lastPassageId = passage.id;
    }
    if (lastPassageId === null) lastPassageId = 0;
    while (list.children.length > PASSAGES_SHOWN) list.lastElementChild.remove();
    note.textContent = list.children.length ? '' : 'No passage yet.';
  } catch (error) {
    note.textContent = 'Passages cannot be read now (' + error.message + ').';
  }
  setTimeout(refreshPassages, PASSAGES_EVERY_MS);
}

startStream();
refreshStatus();
refreshPassages();
