// SPDX-License-Identifier: MIT
// The player: each converted song's row plays the module and what the song keeps of it (the kept
// module of `velmar --kept-xm`, which the worker makes right after the song), from the bytes the
// page holds, nothing fetched. libopenmpt renders them in an AudioWorklet
// (player_worklet.js); one AudioContext and one worklet serve the page, so that one song plays
// at a time: Play on another row stops the one playing. The switch "what the song keeps" (off:
// the module) goes on at the same position. A row's state is on its element:
// data-playing ("true" or "false") and data-position (seconds), with data-source ("module" or
// "kept", the choice), and once a play has started data-sounding (what it plays) and
// data-started (the seconds it went on at). Space toggles the player of the row that holds the
// focus.
//
// velmar.player: { attach(row, kept), removed(rows), audio() }; audio() gives the AudioContext and
// the player's output node once the player has started (null before), where a test may listen.
'use strict';

(function (velmar) {
  const { element } = velmar.view;
  const { moduleUrl } = velmar.inline;

  // Why the page cannot play here, in one line, or null where it can.
  function cannotPlay() {
    if (typeof AudioContext !== 'function' || typeof AudioWorkletNode !== 'function')
      return 'This browser cannot play here: it has no AudioWorklet (Web Audio).';
    if (!window.isSecureContext && location.protocol !== 'file:')
      return 'The player needs the page served over HTTPS (or from this computer): the browser ' +
        'offers no AudioWorklet here.';
    return null;
  }

  // The one audio graph: context, worklet node and its gain, made on the first Play (a user's
  // gesture, which a browser's autoplay policy asks for).
  let graph = null;
  let current = null;  // the row playing, or the one starting
  let generation = 0;

  function startGraph() {
    if (graph) return graph.ready;
    const context = new AudioContext();
    const output = context.createGain();
    output.connect(context.destination);
    graph = { context, output, node: null, ready: null };
    graph.ready = context.audioWorklet.addModule(moduleUrl('player_worklet.js')).then(() => {
      graph.node = new AudioWorkletNode(context, 'velmar-player',
        { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
      graph.node.port.onmessage = (event) => heard(event.data);
      graph.node.connect(output);
      return graph;
    });
    graph.ready.catch(() => {
      graph = null;
    });
    return graph.ready;
  }

  function heard(message) {
    const row = current;
    if (!row || message.generation !== generation) return;  // a module played before
    const p = row.player;
    switch (message.type) {
      case 'started':
        p.orders = message.orders;
        row.li.dataset.started = message.seconds.toFixed(3);
        row.li.dataset.sounding = p.sounding;
        show(row, message.seconds, message.order);
        break;
      case 'position':
        show(row, message.seconds, message.order);
        break;
      case 'ended':
        p.seconds = 0;
        stopped(row, '');
        break;
      case 'failed':
        stopped(row, 'Cannot play ' + (p.source === 'kept' ? 'what the song keeps' : 'the module') +
          ': ' + message.reason + '.');
        break;
    }
  }

  // The position, shown once a frame at most: the worklet reports 20 times a second.
  function show(row, seconds, order) {
    const p = row.player;
    p.seconds = seconds;
    p.order = order;
    row.li.dataset.position = seconds.toFixed(2);
    if (p.drawing) return;
    p.drawing = true;
    requestAnimationFrame(() => {
      p.drawing = false;
      drawPosition(row);
    });
  }

  function clock(seconds) {
    const s = Math.floor(seconds);
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  function drawPosition(row) {
    const p = row.player;
    p.positionText.textContent = p.orders
      ? clock(p.seconds) + ', order ' + (p.order + 1) + ' of ' + p.orders : clock(p.seconds);
  }

  function stopped(row, why) {
    const p = row.player;
    if (current === row) {
      current = null;
      generation++;
      if (graph && graph.node) graph.node.port.postMessage({ type: 'stop' });
    }
    row.li.dataset.playing = 'false';
    p.button.firstChild.textContent = 'Play';
    p.note.textContent = why;
    p.note.hidden = why === '';
  }

  // Plays the row's chosen source from `position` seconds on, in place of anything playing.
  async function play(row, position) {
    const p = row.player;
    if (current && current !== row) stopped(current, '');
    current = row;
    const mine = ++generation;
    p.sounding = p.source;
    row.li.dataset.playing = 'true';
    p.button.firstChild.textContent = 'Stop';
    p.note.hidden = true;
    try {
      const { context, node } = await startGraph();
      const bytes = await (p.source === 'kept' ? p.kept : row.file).arrayBuffer();
      if (mine !== generation) return;  // stopped, or another play asked, meanwhile
      await context.resume();
      node.port.postMessage({ type: 'play', bytes, position, generation: mine }, [bytes]);
    } catch (e) {
      if (mine === generation) stopped(row, 'Cannot play here: ' + (e && e.message ? e.message : e));
    }
  }

  function toggle(row) {
    if (row.li.dataset.playing === 'true') stopped(row, '');
    else play(row, row.player.seconds || 0);
  }

  // The player of a converted song's row: Play/Stop in the row's head, and the group of the
  // switch of sources and the position.
  // `kept`: the kept module (a Blob).
  function attach(row, kept) {
    const name = row.file.name;
    const box = element('div', 'player');
    box.setAttribute('role', 'group');
    box.setAttribute('aria-label', 'Player of ' + name);
    const button = element('button', 'play', 'Play');
    button.type = 'button';
    button.append(element('span', 'visually-hidden', ' ' + name));
    // The switch between the module (off) and what the song keeps (on).
    const switcher = element('label', 'source');
    const keptSwitch = element('input', 'kept-switch');
    keptSwitch.type = 'checkbox';
    keptSwitch.setAttribute('role', 'switch');
    switcher.append(keptSwitch, ' what the song keeps',
      element('span', 'visually-hidden', ' (off: the module) of ' + name));
    const positionText = element('span', 'player-position', '0:00');
    const note = element('p', 'player-note');
    note.hidden = true;
    box.append(switcher, positionText, note);
    row.player = { box, button, positionText, note, kept, source: 'module', sounding: null, seconds: 0, order: 0,
      orders: 0, drawing: false };
    row.li.dataset.playing = 'false';
    row.li.dataset.position = '0.00';
    row.li.dataset.source = 'module';
    row.li.classList.add('playable');

    const why = cannotPlay();
    if (why) {
      button.disabled = true;
      keptSwitch.disabled = true;
      note.textContent = why;
      note.hidden = false;
    }
    button.addEventListener('click', () => toggle(row));
    keptSwitch.addEventListener('change', () => {
      row.player.source = keptSwitch.checked ? 'kept' : 'module';
      row.li.dataset.source = row.player.source;
      // Goes on at the same position in the other module.
      if (row.li.dataset.playing === 'true') play(row, row.player.seconds);
    });
    // Space on the row (its link, its transcript; not a control that space works already) plays
    // or stops.
    row.li.addEventListener('keydown', (event) => {
      if (event.key !== ' ' || event.defaultPrevented || button.disabled) return;
      if (event.target.closest('button, input, select, textarea, summary')) return;
      event.preventDefault();
      toggle(row);
    });
    // Play/Stop beside the song's link, on the line of the name; the switch and the position
    // first on the line of the row's folds. A row so takes no line more for its player, on a
    // phone as on a desktop.
    row.action.before(button);
    row.report.parentElement.prepend(box);
  }

  // The rows that leave the list stop playing.
  function removed(rows) {
    if (current && rows.includes(current)) stopped(current, '');
  }

  const audio = () => (graph && graph.node ? { context: graph.context, output: graph.output } : null);

  velmar.player = { attach, removed, audio };
})(self.velmar ||= {});
