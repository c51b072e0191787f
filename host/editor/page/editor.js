// The take editor's page: the take's waveform, sung and corrected pitch and its notes on a piano roll,
// note editing with undo, render, playback and save through the server of `verinel edit`.
// Times are in seconds on the take's axis, pitches in MIDI note numbers (69 = A4), offsets in cents.
"use strict";

const TOKEN = new URLSearchParams(location.search).get("token") || "";

const EDGE_GRAB_PX = 6;
const DRAG_THRESHOLD_PX = 3;
const PIXELS_PER_CENT_DRAG = 0.5;
const SEMITONE_STEP = 1;
const CENTS_STEP = 10;
const CENTS_LIMIT = 50;
const LOWEST_MIDI_NOTE = 0;
const HIGHEST_MIDI_NOTE = 127;
const SHORTEST_NOTE_SECONDS = 0.02;
const NEW_NOTE_SECONDS = 0.5;
const DEFAULT_PIXELS_PER_SEMITONE = 14;
const MIN_PIXELS_PER_SEMITONE = 4;
const MAX_PIXELS_PER_SEMITONE = 48;
const MAX_PIXELS_PER_SECOND = 4000;
const ZOOM_STEP = 1.25;
const NOTE_RANGE_MARGIN_SEMITONES = 3;
const EMPTY_TAKE_LOW_NOTE = 48;
const EMPTY_TAKE_HIGH_NOTE = 72;
const PLAYHEAD_STEP_OF_VIEW = 0.1;
const UNDO_LIMIT = 500;

// ---- Server ----------------------------------------------------------------------------------------

async function requestJson(method, path, body) {
    const init = {method, headers: {"X-Verinel-Token": TOKEN}};
    if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    let answer = null;
    try {
        answer = await response.json();
    } catch {
        answer = {error: `${response.status} ${response.statusText}`};
    }
    return {status: response.status, ok: response.ok, answer};
}

async function requestAudio(path, audioContext) {
    const response = await fetch(path, {headers: {"X-Verinel-Token": TOKEN}});
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return audioContext.decodeAudioData(await response.arrayBuffer());
}

// ---- State -----------------------------------------------------------------------------------------

const state = {
    take: null,
    parameters: [],
    settings: {},
    waveform: {secondsPerPoint: 1, min: [], max: []},
    pitch: {hopSeconds: 0.0025, sung: [], corrected: []},
    sungNotes: [],
    notes: [],  // sorted by onset: {id, onsetSeconds, durationSeconds, note, cents, name}
    pitchClassNames: null,
    revision: 0,
    renderedEdit: "",  // the edit (settings and notes) of the latest render, as editKey gives it
    selection: new Set(),
    playheadSeconds: 0,
    undoStack: [],
    redoStack: [],
    busy: false,
};
let nextNoteId = 1;

const view = {startSeconds: 0, pixelsPerSecond: 100, topNote: 84, pixelsPerSemitone: DEFAULT_PIXELS_PER_SEMITONE};

function parameterNamed(name) {
    return state.parameters.find((parameter) => parameter.name === name);
}

function takeSeconds() {
    return state.take ? state.take.durationSeconds : 0;
}

function withId(note) {
    return {id: nextNoteId++, onsetSeconds: note.onsetSeconds, durationSeconds: note.durationSeconds,
            note: note.note, cents: note.cents || 0, name: note.name || null};
}

function noteForServer(note) {
    return {onsetSeconds: note.onsetSeconds, durationSeconds: note.durationSeconds, note: note.note,
            cents: note.cents};
}

function editKey() {
    return JSON.stringify({settings: state.settings, notes: state.notes.map(noteForServer)});
}

function sortNotes() {
    state.notes.sort((a, b) => a.onsetSeconds - b.onsetSeconds || a.id - b.id);
}

// The name of a MIDI note with the server's spelling of the current key (the octave changes at C).
function noteName(midiNote) {
    const pitchClass = ((midiNote % 12) + 12) % 12;
    const octave = Math.floor(midiNote / 12) - 1;
    const names = state.pitchClassNames || parameterNamed("key")?.choices;
    const pitchClassName = names ? names[pitchClass] : String(pitchClass);
    return `${pitchClassName}${octave}`;
}

function nameOf(note) {
    return note.name || noteName(note.note);
}

function setNotePitch(note, midiNote, cents) {
    if (midiNote !== note.note) note.name = null;
    note.note = midiNote;
    note.cents = cents;
}

function formatSeconds(seconds) {
    return `${seconds.toFixed(2)} s`;
}

function accessibleNameOf(note) {
    return `${nameOf(note)} at ${formatSeconds(note.onsetSeconds)}`;
}

function selectedNotes() {
    return state.notes.filter((note) => state.selection.has(note.id));
}

// ---- Undo ------------------------------------------------------------------------------------------

function snapshot() {
    return {notes: state.notes.map((note) => ({...note})), settings: {...state.settings},
            selection: [...state.selection]};
}

function restore(saved) {
    state.notes = saved.notes.map((note) => ({...note}));
    state.settings = {...saved.settings};
    state.selection = new Set(saved.selection);
    syncSettingsForm();
}

// Runs an edit as one undoable step; an edit that changes nothing leaves no step.
function edit(change) {
    const before = snapshot();
    const beforeKey = editKey();
    change();
    sortNotes();
    if (editKey() === beforeKey) {
        redraw();
        return;
    }
    pushUndo(before);
    redraw();
}

function pushUndo(before) {
    state.undoStack.push(before);
    if (state.undoStack.length > UNDO_LIMIT) state.undoStack.shift();
    state.redoStack = [];
}

function undo() {
    if (state.undoStack.length === 0) return;
    state.redoStack.push(snapshot());
    restore(state.undoStack.pop());
    redraw();
}

function redo() {
    if (state.redoStack.length === 0) return;
    state.undoStack.push(snapshot());
    restore(state.redoStack.pop());
    redraw();
}

// ---- Edits -----------------------------------------------------------------------------------------

function moveSelectedSemitones(semitones) {
    edit(() => {
        for (const note of selectedNotes()) {
            const moved = Math.min(HIGHEST_MIDI_NOTE, Math.max(LOWEST_MIDI_NOTE, note.note + semitones));
            setNotePitch(note, moved, note.cents);
        }
    });
}

function moveSelectedCents(cents) {
    edit(() => {
        for (const note of selectedNotes()) {
            note.cents = Math.min(CENTS_LIMIT, Math.max(-CENTS_LIMIT, note.cents + cents));
        }
    });
}

function splitAtPlayhead() {
    const at = state.playheadSeconds;
    const inside = (note) => at > note.onsetSeconds + SHORTEST_NOTE_SECONDS &&
                             at < note.onsetSeconds + note.durationSeconds - SHORTEST_NOTE_SECONDS;
    let targets = selectedNotes().filter(inside);
    if (targets.length === 0 && state.selection.size === 0) targets = state.notes.filter(inside);
    if (targets.length === 0) {
        setStatus("Place the playhead inside a note to split it (click the time ruler).");
        return;
    }
    edit(() => {
        for (const note of targets) {
            const end = note.onsetSeconds + note.durationSeconds;
            note.durationSeconds = at - note.onsetSeconds;
            const second = withId({onsetSeconds: at, durationSeconds: end - at, note: note.note,
                                   cents: note.cents, name: note.name});
            state.notes.push(second);
            state.selection.add(second.id);
        }
    });
}

function mergeWithNext() {
    const chosen = selectedNotes();
    if (chosen.length === 0) return;
    edit(() => {
        if (chosen.length > 1) {
            // Several selected: one note over all of them, at the first one's pitch.
            const [first, ...rest] = chosen;
            const end = Math.max(...chosen.map((note) => note.onsetSeconds + note.durationSeconds));
            first.durationSeconds = end - first.onsetSeconds;
            removeNotes(new Set(rest.map((note) => note.id)));
            state.selection = new Set([first.id]);
            return;
        }
        const [note] = chosen;
        const next = state.notes[state.notes.indexOf(note) + 1];
        if (!next) return;
        note.durationSeconds = Math.max(note.onsetSeconds + note.durationSeconds,
                                        next.onsetSeconds + next.durationSeconds) - note.onsetSeconds;
        removeNotes(new Set([next.id]));
    });
}

function removeNotes(ids) {
    state.notes = state.notes.filter((note) => !ids.has(note.id));
    for (const id of ids) state.selection.delete(id);
}

function deleteSelected() {
    if (state.selection.size === 0) return;
    const removed = new Set(state.selection);
    edit(() => removeNotes(removed));
}

function addNote(onsetSeconds, midiNote) {
    const next = state.notes.find((note) => note.onsetSeconds > onsetSeconds);
    const room = (next ? next.onsetSeconds : takeSeconds()) - onsetSeconds;
    const durationSeconds = Math.min(NEW_NOTE_SECONDS, room);
    if (durationSeconds < SHORTEST_NOTE_SECONDS) return;
    edit(() => {
        const note = withId({onsetSeconds, durationSeconds, note: midiNote, cents: 0});
        state.notes.push(note);
        state.selection = new Set([note.id]);
    });
}

function selectStep(step) {
    if (state.notes.length === 0) return false;
    const chosen = selectedNotes();
    let index;
    if (chosen.length === 0) {
        index = step > 0 ? 0 : state.notes.length - 1;
    } else {
        const anchor = step > 0 ? chosen[chosen.length - 1] : chosen[0];
        index = state.notes.indexOf(anchor) + step;
    }
    if (index < 0 || index >= state.notes.length) return false;
    state.selection = new Set([state.notes[index].id]);
    revealNote(state.notes[index]);
    redraw();
    return true;
}

function setSetting(name, value) {
    edit(() => {
        state.settings[name] = value;
    });
}

// ---- Render and save -------------------------------------------------------------------------------

function applyPitchAndNotes(answer) {
    state.pitch = answer.pitch;
    if (answer.pitchClassNames) state.pitchClassNames = answer.pitchClassNames;
    if (typeof answer.revision === "number") state.revision = answer.revision;
}

async function render() {
    if (state.busy) return false;
    const sentKey = editKey();
    const sentNotes = state.notes.map((note) => note.id);
    setBusy(true, "Rendering…");
    try {
        const {ok, answer} = await requestJson("POST", "/api/render",
                                               {settings: state.settings, notes: state.notes.map(noteForServer)});
        if (!ok) {
            setStatus(`Render failed: ${answer.error}`);
            return false;
        }
        applyPitchAndNotes(answer);
        // The answer's notes are those sent, in order: their names go to the notes that are still as sent.
        if (editKey() === sentKey && Array.isArray(answer.notes)) {
            answer.notes.forEach((rendered, index) => {
                const note = state.notes.find((candidate) => candidate.id === sentNotes[index]);
                if (note && rendered.name) note.name = rendered.name;
            });
        } else {
            for (const note of state.notes) note.name = null;
        }
        state.renderedEdit = sentKey;
        player.correctedStale = true;
        setStatus(`Rendered (revision ${state.revision}).`);
        return true;
    } catch (error) {
        setStatus(`Render failed: ${error.message}`);
        return false;
    } finally {
        setBusy(false);
        redraw();
    }
}

async function save() {
    if (state.busy || document.getElementById("replace-dialog").open) return;
    if (editKey() !== state.renderedEdit && !(await render())) return;
    const body = {settings: state.settings, notes: state.notes.map(noteForServer), replace: false};
    setBusy(true, "Saving…");
    try {
        let {status, ok, answer} = await requestJson("POST", "/api/save", body);
        if (status === 409 && Array.isArray(answer.exists)) {
            setBusy(false);
            if (!(await confirmReplace(answer.exists))) {
                setStatus("Not saved: the files exist.");
                return;
            }
            setBusy(true, "Saving…");
            ({ok, answer} = await requestJson("POST", "/api/save", {...body, replace: true}));
        }
        if (!ok) {
            setStatus(`Save failed: ${answer.error}`);
            return;
        }
        const saved = answer.saved || [];
        document.getElementById("saved").textContent = `Saved: ${saved.join(", ")}`;
        setStatus(`Saved ${saved.length} files.`);
    } catch (error) {
        setStatus(`Save failed: ${error.message}`);
    } finally {
        setBusy(false);
    }
}

function confirmReplace(existing) {
    const dialog = document.getElementById("replace-dialog");
    document.getElementById("replace-list").textContent = `${existing.join(", ")} already exist.`;
    return new Promise((resolve) => {
        dialog.addEventListener("close", () => resolve(dialog.returnValue === "replace"), {once: true});
        dialog.returnValue = "";
        dialog.showModal();
        document.getElementById("replace-confirm").focus();
    });
}

function setBusy(busy, message) {
    state.busy = busy;
    for (const id of ["render-button", "save-button"]) document.getElementById(id).disabled = busy;
    if (message) setStatus(message);
}

function setStatus(message) {
    document.getElementById("status").textContent = message;
}

// ---- Playback --------------------------------------------------------------------------------------

const player = {
    context: null,
    buffers: {original: null, corrected: null},
    correctedStale: true,
    sources: [],
    gains: {original: null, corrected: null},
    hearing: "corrected",
    looping: false,
    playing: false,
    startedAtContextSeconds: 0,
    startedAtTakeSeconds: 0,
    loop: null,  // {startSeconds, endSeconds} while looping
};

async function loadAudio() {
    if (!player.context) player.context = new AudioContext({sampleRate: state.take.sampleRateHz});
    if (!player.buffers.original) {
        player.buffers.original = await requestAudio("/api/audio/original", player.context);
    }
    if (player.correctedStale || !player.buffers.corrected) {
        player.buffers.corrected = await requestAudio("/api/audio/corrected", player.context);
        player.correctedStale = false;
    }
}

function loopRange() {
    const chosen = selectedNotes();
    if (chosen.length === 0) return null;
    return {startSeconds: Math.min(...chosen.map((note) => note.onsetSeconds)),
            endSeconds: Math.max(...chosen.map((note) => note.onsetSeconds + note.durationSeconds))};
}

async function play() {
    stopSources();
    try {
        setStatus("Loading the audio…");
        await loadAudio();
    } catch (error) {
        setStatus(`Cannot play: ${error.message}`);
        return;
    }
    await player.context.resume();
    player.loop = player.looping ? loopRange() : null;
    let from = state.playheadSeconds;
    if (player.loop && (from < player.loop.startSeconds || from >= player.loop.endSeconds)) {
        from = player.loop.startSeconds;
    }
    if (from >= takeSeconds()) from = 0;
    for (const kind of ["original", "corrected"]) {
        const source = player.context.createBufferSource();
        source.buffer = player.buffers[kind];
        if (player.loop) {
            source.loop = true;
            source.loopStart = player.loop.startSeconds;
            source.loopEnd = player.loop.endSeconds;
        }
        const gain = player.context.createGain();
        gain.gain.value = kind === player.hearing ? 1 : 0;
        source.connect(gain).connect(player.context.destination);
        player.gains[kind] = gain;
        player.sources.push(source);
    }
    const startAt = player.context.currentTime;
    for (const source of player.sources) source.start(startAt, from);
    player.sources[0].onended = () => {
        if (player.sources.length > 0 && player.sources[0].buffer && !player.loop) stop();
    };
    player.playing = true;
    player.startedAtContextSeconds = startAt;
    player.startedAtTakeSeconds = from;
    document.getElementById("play-button").textContent = "Stop";
    setStatus(`Playing the ${player.hearing} take.`);
    requestAnimationFrame(followPlayhead);
}

function stopSources() {
    for (const source of player.sources) {
        source.onended = null;
        try {
            source.stop();
        } catch {
            // never started
        }
    }
    player.sources = [];
}

function stop() {
    if (player.playing) state.playheadSeconds = playbackSeconds();
    stopSources();
    player.playing = false;
    document.getElementById("play-button").textContent = "Play";
    redraw();
}

function playbackSeconds() {
    let seconds = player.startedAtTakeSeconds + player.context.currentTime - player.startedAtContextSeconds;
    if (player.loop && seconds >= player.loop.endSeconds) {
        const length = player.loop.endSeconds - player.loop.startSeconds;
        seconds = player.loop.startSeconds + ((seconds - player.loop.startSeconds) % length);
    }
    return Math.min(seconds, takeSeconds());
}

function followPlayhead() {
    if (!player.playing) return;
    state.playheadSeconds = playbackSeconds();
    const viewSeconds = rollWidth() / view.pixelsPerSecond;
    if (state.playheadSeconds > view.startSeconds + viewSeconds || state.playheadSeconds < view.startSeconds) {
        view.startSeconds = state.playheadSeconds;
        clampView();
    }
    redraw();
    requestAnimationFrame(followPlayhead);
}

function togglePlay() {
    if (player.playing) stop();
    else play();
}

function toggleHearing() {
    player.hearing = player.hearing === "corrected" ? "original" : "corrected";
    if (player.playing) {
        for (const kind of ["original", "corrected"]) {
            player.gains[kind].gain.value = kind === player.hearing ? 1 : 0;
        }
    }
    const button = document.getElementById("listen-button");
    button.textContent = player.hearing === "corrected" ? "Corrected" : "Original";
    button.setAttribute("aria-pressed", String(player.hearing === "corrected"));
    setStatus(`Hearing the ${player.hearing} take.`);
}

function toggleLoop() {
    player.looping = !player.looping;
    document.getElementById("loop-button").setAttribute("aria-pressed", String(player.looping));
    setStatus(player.looping ? "Looping the selected notes." : "Loop off.");
    if (player.playing) {
        state.playheadSeconds = playbackSeconds();
        play();
    }
}

// ---- Geometry --------------------------------------------------------------------------------------

const elements = {};

function rollWidth() {
    return elements.roll.clientWidth;
}

function rollHeight() {
    return elements.roll.clientHeight;
}

function xOfSeconds(seconds) {
    return (seconds - view.startSeconds) * view.pixelsPerSecond;
}

function secondsOfX(x) {
    return view.startSeconds + x / view.pixelsPerSecond;
}

function yOfNote(midiNote) {
    return (view.topNote - midiNote) * view.pixelsPerSemitone;
}

function noteOfY(y) {
    return view.topNote - y / view.pixelsPerSemitone;
}

function fitPixelsPerSecond() {
    return Math.max(1e-3, rollWidth() / Math.max(takeSeconds(), 1e-3));
}

function clampView() {
    const fit = fitPixelsPerSecond();
    view.pixelsPerSecond = Math.min(MAX_PIXELS_PER_SECOND, Math.max(fit, view.pixelsPerSecond));
    const viewSeconds = rollWidth() / view.pixelsPerSecond;
    view.startSeconds = Math.max(0, Math.min(takeSeconds() - viewSeconds, view.startSeconds));
    view.pixelsPerSemitone = Math.min(MAX_PIXELS_PER_SEMITONE, Math.max(MIN_PIXELS_PER_SEMITONE,
                                                                         view.pixelsPerSemitone));
    const visibleSemitones = rollHeight() / view.pixelsPerSemitone;
    view.topNote = Math.min(HIGHEST_MIDI_NOTE + 1, Math.max(LOWEST_MIDI_NOTE - 1 + visibleSemitones, view.topNote));
}

function zoomTime(factor, anchorX) {
    const anchorSeconds = secondsOfX(anchorX);
    view.pixelsPerSecond *= factor;
    clampView();
    view.startSeconds = anchorSeconds - anchorX / view.pixelsPerSecond;
    clampView();
    redraw();
}

function zoomPitch(factor, anchorY) {
    const anchorNote = noteOfY(anchorY);
    view.pixelsPerSemitone *= factor;
    view.topNote = anchorNote + anchorY / view.pixelsPerSemitone;
    clampView();
    redraw();
}

function fitView() {
    let low = Infinity;
    let high = -Infinity;
    const include = (pitch) => {
        if (pitch === null || pitch === undefined) return;
        low = Math.min(low, pitch);
        high = Math.max(high, pitch);
    };
    for (const values of [state.pitch.sung, state.pitch.corrected]) values.forEach(include);
    for (const note of state.notes) include(note.note);
    if (low > high) {
        low = EMPTY_TAKE_LOW_NOTE;
        high = EMPTY_TAKE_HIGH_NOTE;
    }
    low = Math.floor(low) - NOTE_RANGE_MARGIN_SEMITONES;
    high = Math.ceil(high) + NOTE_RANGE_MARGIN_SEMITONES;
    view.pixelsPerSemitone = rollHeight() / Math.max(1, high - low + 1);
    view.topNote = high + 0.5;
    view.pixelsPerSecond = fitPixelsPerSecond();
    view.startSeconds = 0;
    clampView();
}

function revealNote(note) {
    const viewSeconds = rollWidth() / view.pixelsPerSecond;
    if (note.onsetSeconds < view.startSeconds ||
        note.onsetSeconds + note.durationSeconds > view.startSeconds + viewSeconds) {
        view.startSeconds = note.onsetSeconds - viewSeconds / 4;
    }
    const visibleSemitones = rollHeight() / view.pixelsPerSemitone;
    if (note.note > view.topNote - 1 || note.note < view.topNote - visibleSemitones + 1) {
        view.topNote = note.note + visibleSemitones / 2;
    }
    clampView();
}

// ---- Drawing ---------------------------------------------------------------------------------------

function cssColour(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function sizeCanvas(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
        canvas.width = Math.round(width * ratio);
        canvas.height = Math.round(height * ratio);
    }
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    return {context, width, height};
}

function scalePitchClassSet() {
    const scale = parameterNamed("scale");
    const steps = scale?.scalePitchClasses?.[state.settings.scale];
    const key = state.settings.key ?? 0;
    const pitchClasses = new Set();
    for (const step of steps || []) pitchClasses.add((key + step) % 12);
    return pitchClasses;
}

function visibleNoteRange() {
    return {low: Math.floor(noteOfY(rollHeight())), high: Math.ceil(noteOfY(0))};
}

function drawKeyboard() {
    const {context, width} = sizeCanvas(elements.keyboard);
    const inScale = scalePitchClassSet();
    const key = state.settings.key ?? 0;
    const {low, high} = visibleNoteRange();
    context.font = `${Math.min(12, Math.max(8, view.pixelsPerSemitone - 2))}px sans-serif`;
    context.textBaseline = "middle";
    for (let midiNote = low; midiNote <= high; ++midiNote) {
        const pitchClass = ((midiNote % 12) + 12) % 12;
        const top = yOfNote(midiNote + 0.5);
        context.fillStyle = inScale.has(pitchClass) ? cssColour("--key-in-scale") : cssColour("--key-outside");
        context.fillRect(0, top, width, view.pixelsPerSemitone);
        context.strokeStyle = cssColour("--grid");
        context.strokeRect(0, top, width, view.pixelsPerSemitone);
        const labelled = inScale.has(pitchClass) || pitchClass === 0 || view.pixelsPerSemitone >= 12;
        if (labelled && view.pixelsPerSemitone >= 7) {
            context.fillStyle = inScale.has(pitchClass) ? cssColour("--key-text-in-scale") : cssColour("--text");
            context.font = `${pitchClass === key ? "bold " : ""}${Math.min(12, view.pixelsPerSemitone - 2)}px sans-serif`;
            context.fillText(noteName(midiNote), 4, top + view.pixelsPerSemitone / 2);
        }
    }
}

function drawRollBackground(context, width) {
    const inScale = scalePitchClassSet();
    const key = state.settings.key ?? 0;
    const {low, high} = visibleNoteRange();
    for (let midiNote = low; midiNote <= high; ++midiNote) {
        const pitchClass = ((midiNote % 12) + 12) % 12;
        context.fillStyle = inScale.has(pitchClass) ? cssColour("--row-in-scale") : cssColour("--row-outside");
        context.fillRect(0, yOfNote(midiNote + 0.5), width, view.pixelsPerSemitone);
        context.fillStyle = pitchClass === key ? cssColour("--tonic-line") : cssColour("--grid");
        context.fillRect(0, Math.round(yOfNote(midiNote - 0.5)), width, 1);
    }
    const {step} = rulerStep();
    context.fillStyle = cssColour("--grid");
    for (let seconds = Math.ceil(view.startSeconds / step) * step; xOfSeconds(seconds) < width; seconds += step) {
        context.fillRect(Math.round(xOfSeconds(seconds)), 0, 1, rollHeight());
    }
}

function drawSungNotes(context) {
    context.strokeStyle = cssColour("--sung");
    context.setLineDash([3, 3]);
    for (const note of state.sungNotes) {
        const x = xOfSeconds(note.onsetSeconds);
        const y = yOfNote(note.note + note.cents / 100 + 0.5);
        context.strokeRect(x + 0.5, y + 0.5, note.durationSeconds * view.pixelsPerSecond, view.pixelsPerSemitone);
    }
    context.setLineDash([]);
}

// Value i of a curve is at startSeconds + i × hopSeconds.
function drawCurve(context, values, colour, lineWidth) {
    const hop = state.pitch.hopSeconds;
    const startSeconds = state.pitch.startSeconds ?? hop;
    const width = rollWidth();
    const first = Math.max(0, Math.floor((view.startSeconds - startSeconds) / hop) - 2);
    const last = Math.min(values.length - 1, Math.ceil((secondsOfX(width) - startSeconds) / hop) + 1);
    // At most a few points per pixel: the others add nothing the eye sees.
    const stride = Math.max(1, Math.floor(1 / (hop * view.pixelsPerSecond * 2)));
    context.strokeStyle = colour;
    context.lineWidth = lineWidth;
    context.beginPath();
    let drawing = false;
    for (let index = first; index <= last; index += stride) {
        const value = values[index];
        if (value === null || value === undefined) {
            drawing = false;
            continue;
        }
        const x = xOfSeconds(startSeconds + index * hop);
        const y = yOfNote(value);
        if (drawing) context.lineTo(x, y);
        else context.moveTo(x, y);
        drawing = true;
    }
    context.stroke();
    context.lineWidth = 1;
}

// The rows and the loop under the note bars; the sung notes and the curves over them.
function drawRoll() {
    const {context, width} = sizeCanvas(elements.rollCanvas);
    drawRollBackground(context, width);
    const curves = sizeCanvas(elements.curveCanvas).context;
    drawSungNotes(curves);
    drawCurve(curves, state.pitch.sung, cssColour("--sung"), 1.5);
    drawCurve(curves, state.pitch.corrected, cssColour("--corrected"), 2);
    if (player.looping) {
        const range = loopRange();
        if (range) {
            context.fillStyle = cssColour("--loop");
            context.fillRect(xOfSeconds(range.startSeconds), 0,
                             (range.endSeconds - range.startSeconds) * view.pixelsPerSecond, rollHeight());
        }
    }
}

const SVG_NAMESPACE = "http://www.w3.org/2000/svg";
const noteElements = new Map();  // note id -> its <g>
let drawnOrder = "";  // the ids of the bars in the layer's order

function svgElement(tag, attributes = {}) {
    const element = document.createElementNS(SVG_NAMESPACE, tag);
    for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
    return element;
}

function drawNotes() {
    const layer = elements.noteLayer;
    const alive = new Set(state.notes.map((note) => note.id));
    for (const [id, element] of noteElements) {
        if (!alive.has(id)) {
            element.remove();
            noteElements.delete(id);
        }
    }
    for (const note of state.notes) {
        let group = noteElements.get(note.id);
        if (!group) {
            group = svgElement("g", {class: "note", role: "option", id: `note-${note.id}`});
            group.dataset.noteId = String(note.id);
            group.append(svgElement("rect", {class: "bar", rx: 2}), svgElement("text", {class: "label"}));
            noteElements.set(note.id, group);
        }
        const x = xOfSeconds(note.onsetSeconds);
        const barWidth = Math.max(1, note.durationSeconds * view.pixelsPerSecond);
        const y = yOfNote(note.note + note.cents / 100 + 0.5);
        const [bar, label] = group.children;
        bar.setAttribute("x", x.toFixed(1));
        bar.setAttribute("y", y.toFixed(1));
        bar.setAttribute("width", barWidth.toFixed(1));
        bar.setAttribute("height", Math.max(2, view.pixelsPerSemitone - 1).toFixed(1));
        const name = nameOf(note);
        label.textContent = note.cents ? `${name} ${note.cents > 0 ? "+" : ""}${note.cents}` : name;
        label.setAttribute("x", (x + 3).toFixed(1));
        label.setAttribute("y", (y + view.pixelsPerSemitone / 2).toFixed(1));
        label.style.display = view.pixelsPerSemitone >= 8 && barWidth > 18 ? "" : "none";
        group.setAttribute("aria-label", accessibleNameOf(note));
        const selected = state.selection.has(note.id);
        group.setAttribute("aria-selected", String(selected));
        group.classList.toggle("selected", selected);
    }
    // The bars in time order in the document, as a screen reader walks them, the playhead over them.
    const order = state.notes.map((note) => note.id).join(",");
    let playhead = layer.querySelector(".playhead");
    if (order !== drawnOrder || !playhead) {
        layer.append(...state.notes.map((note) => noteElements.get(note.id)));
        if (!playhead) playhead = svgElement("line", {class: "playhead"});
        layer.append(playhead);
        drawnOrder = order;
    }
    const playheadX = xOfSeconds(state.playheadSeconds);
    playhead.setAttribute("x1", playheadX);
    playhead.setAttribute("x2", playheadX);
    playhead.setAttribute("y1", 0);
    playhead.setAttribute("y2", rollHeight());
    const chosen = selectedNotes();
    const active = chosen.length ? `note-${chosen[chosen.length - 1].id}` : "";
    if (active) elements.roll.setAttribute("aria-activedescendant", active);
    else elements.roll.removeAttribute("aria-activedescendant");
}

function rulerStep() {
    const niceSteps = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600];
    const minimumLabelPx = 70;
    const step = niceSteps.find((candidate) => candidate * view.pixelsPerSecond >= minimumLabelPx) ||
                 niceSteps[niceSteps.length - 1];
    const decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
    return {step, decimals};
}

function drawRuler() {
    const {context, width, height} = sizeCanvas(elements.ruler);
    const {step, decimals} = rulerStep();
    context.fillStyle = cssColour("--text");
    context.strokeStyle = cssColour("--text");
    context.font = "11px sans-serif";
    context.textBaseline = "top";
    for (let seconds = Math.ceil(view.startSeconds / step) * step; xOfSeconds(seconds) < width; seconds += step) {
        const x = Math.round(xOfSeconds(seconds)) + 0.5;
        context.beginPath();
        context.moveTo(x, height - 8);
        context.lineTo(x, height);
        context.stroke();
        context.fillText(`${seconds.toFixed(decimals)} s`, x + 3, 3);
    }
    const playheadX = xOfSeconds(state.playheadSeconds);
    context.fillStyle = cssColour("--playhead");
    context.beginPath();
    context.moveTo(playheadX - 6, height - 10);
    context.lineTo(playheadX + 6, height - 10);
    context.lineTo(playheadX, height);
    context.fill();
}

function drawOverview() {
    const {context, width, height} = sizeCanvas(elements.overview);
    const {min, max, secondsPerPoint} = state.waveform;
    const seconds = takeSeconds();
    if (seconds <= 0) return;
    const middle = height / 2;
    let peak = 1e-9;
    for (let index = 0; index < max.length; ++index) peak = Math.max(peak, Math.abs(min[index]), Math.abs(max[index]));
    context.fillStyle = cssColour("--waveform");
    for (let index = 0; index < max.length; ++index) {
        const x = (index * secondsPerPoint / seconds) * width;
        const top = middle - (max[index] / peak) * middle;
        const bottom = middle - (min[index] / peak) * middle;
        context.fillRect(x, top, Math.max(1, (secondsPerPoint / seconds) * width), Math.max(1, bottom - top));
    }
    const viewLeft = (view.startSeconds / seconds) * width;
    const viewWidth = (rollWidth() / view.pixelsPerSecond / seconds) * width;
    context.strokeStyle = cssColour("--view-window");
    context.lineWidth = 2;
    context.strokeRect(viewLeft + 1, 1, Math.max(2, viewWidth - 2), height - 2);
    context.lineWidth = 1;
    context.fillStyle = cssColour("--playhead");
    context.fillRect((state.playheadSeconds / seconds) * width, 0, 2, height);
}

function drawPanel() {
    const chosen = selectedNotes();
    const set = (id, text) => {
        document.getElementById(id).textContent = text;
    };
    if (chosen.length === 0) {
        for (const id of ["panel-name", "panel-onset", "panel-length", "panel-cents"]) set(id, "–");
        return;
    }
    if (chosen.length > 1) {
        set("panel-name", `${chosen.length} notes`);
        set("panel-onset", formatSeconds(chosen[0].onsetSeconds));
        const end = Math.max(...chosen.map((note) => note.onsetSeconds + note.durationSeconds));
        set("panel-length", formatSeconds(end - chosen[0].onsetSeconds));
        set("panel-cents", "–");
        return;
    }
    const [note] = chosen;
    set("panel-name", nameOf(note));
    set("panel-onset", formatSeconds(note.onsetSeconds));
    set("panel-length", formatSeconds(note.durationSeconds));
    set("panel-cents", `${note.cents > 0 ? "+" : ""}${note.cents}`);
}

function drawEditState() {
    const edited = editKey() !== state.renderedEdit;
    document.getElementById("render-button").classList.toggle("pending", edited);
    document.body.dataset.edited = String(edited);
}

let canvasesQueued = false;

// The document (note bars, panel) follows an edit at once, so that what a screen reader or a test reads
// next is the edit's; the canvases are drawn at the next frame.
function redraw() {
    if (!state.take) return;
    drawNotes();
    drawPanel();
    drawEditState();
    if (canvasesQueued) return;
    canvasesQueued = true;
    requestAnimationFrame(() => {
        canvasesQueued = false;
        drawCanvases();
    });
}

function drawCanvases() {
    drawOverview();
    drawRuler();
    drawKeyboard();
    drawRoll();
}

function drawNow() {
    if (!state.take) return;
    drawCanvases();
    drawNotes();
    drawPanel();
    drawEditState();
}

// ---- Settings form ---------------------------------------------------------------------------------

function buildSettingsForm() {
    const form = elements.settings;
    form.replaceChildren();
    for (const parameter of state.parameters) {
        const label = document.createElement("label");
        const title = document.createElement("span");
        title.textContent = parameter.unit ? `${parameter.name} (${parameter.unit})` : parameter.name;
        label.append(title);
        let control;
        if (Array.isArray(parameter.choices)) {
            control = document.createElement("select");
            parameter.choices.forEach((choice, index) => {
                const option = document.createElement("option");
                option.value = String(parameter.lowest + index);
                option.textContent = choice;
                control.append(option);
            });
        } else {
            control = document.createElement("input");
            control.type = "number";
            control.min = String(parameter.lowest);
            control.max = String(parameter.highest);
            control.step = parameter.whole ? "1" : String(niceStep(parameter.highest - parameter.lowest));
        }
        control.name = parameter.name;
        control.title = `${parameter.lowest} to ${parameter.highest}, default ${parameter.default}`;
        control.addEventListener("change", () => {
            let value = Number(control.value);
            if (!Number.isFinite(value)) value = parameter.default;
            if (parameter.whole) value = Math.round(value);
            value = Math.min(parameter.highest, Math.max(parameter.lowest, value));
            control.value = String(value);
            setSetting(parameter.name, value);
        });
        label.append(control);
        form.append(label);
    }
    const defaults = document.createElement("button");
    defaults.type = "button";
    defaults.textContent = "Defaults";
    defaults.title = "Set every setting to the module's default";
    defaults.addEventListener("click", () => edit(() => {
        for (const parameter of state.parameters) state.settings[parameter.name] = parameter.default;
        syncSettingsForm();
    }));
    form.append(defaults);
    form.addEventListener("submit", (event) => event.preventDefault());
    syncSettingsForm();
}

// A step of about a hundredth of a range, 1, 2 or 5 times a power of ten.
function niceStep(range) {
    const rough = range / 100;
    const power = 10 ** Math.floor(Math.log10(rough));
    const mantissa = rough / power;
    return (mantissa < 1.5 ? 1 : mantissa < 3.5 ? 2 : 5) * power;
}

function syncSettingsForm() {
    for (const control of elements.settings.querySelectorAll("select, input")) {
        if (control.name in state.settings) control.value = String(state.settings[control.name]);
    }
}

// ---- Pointer ---------------------------------------------------------------------------------------

let drag = null;

function rollPoint(event) {
    const bounds = elements.roll.getBoundingClientRect();
    return {x: event.clientX - bounds.left, y: event.clientY - bounds.top};
}

function noteUnder(event) {
    const group = event.target.closest?.(".note");
    return group ? state.notes.find((note) => note.id === Number(group.dataset.noteId)) : null;
}

function onRollPointerDown(event) {
    if (event.button !== 0) return;
    elements.roll.focus();
    const point = rollPoint(event);
    const note = noteUnder(event);
    elements.roll.setPointerCapture(event.pointerId);
    if (!note) {
        drag = {mode: "box", start: point, additive: event.shiftKey, moved: false,
                initialSelection: new Set(state.selection)};
        return;
    }
    if (event.shiftKey) {
        if (state.selection.has(note.id)) state.selection.delete(note.id);
        else state.selection.add(note.id);
        redraw();
        drag = null;
        return;
    }
    if (!state.selection.has(note.id)) state.selection = new Set([note.id]);
    const left = xOfSeconds(note.onsetSeconds);
    const right = xOfSeconds(note.onsetSeconds + note.durationSeconds);
    let mode = "pitch";
    if (right - left > 3 * EDGE_GRAB_PX) {
        if (point.x - left <= EDGE_GRAB_PX) mode = "onset";
        else if (right - point.x <= EDGE_GRAB_PX) mode = "end";
    }
    drag = {mode, note, start: point, moved: false, before: snapshot(), beforeKey: editKey(),
            originals: new Map(selectedNotes().map((chosen) => [chosen.id, {...chosen}]))};
    redraw();
}

function onRollPointerMove(event) {
    const point = rollPoint(event);
    updateCursor(event, point);
    if (!drag) return;
    const dx = point.x - drag.start.x;
    const dy = point.y - drag.start.y;
    if (!drag.moved && Math.hypot(dx, dy) < DRAG_THRESHOLD_PX) return;
    drag.moved = true;
    if (drag.mode === "box") {
        updateBox(point);
    } else if (drag.mode === "pitch") {
        dragPitch(dy, event.shiftKey);
    } else {
        dragEdge(dx);
    }
    redraw();
}

function dragPitch(dy, inCents) {
    for (const note of selectedNotes()) {
        const original = drag.originals.get(note.id);
        if (!original) continue;
        if (inCents) {
            const centsMoved = Math.round(-dy / PIXELS_PER_CENT_DRAG);
            const total = original.note * 100 + original.cents + centsMoved;
            let midiNote = Math.round(total / 100);
            midiNote = Math.min(HIGHEST_MIDI_NOTE, Math.max(LOWEST_MIDI_NOTE, midiNote));
            const cents = Math.min(CENTS_LIMIT, Math.max(-CENTS_LIMIT, total - midiNote * 100));
            setNotePitch(note, midiNote, cents);
        } else {
            const semitones = Math.round(-dy / view.pixelsPerSemitone);
            const midiNote = Math.min(HIGHEST_MIDI_NOTE, Math.max(LOWEST_MIDI_NOTE, original.note + semitones));
            setNotePitch(note, midiNote, original.cents);
        }
        if (note.note === original.note) note.name = original.name;
    }
}

// Moves the dragged note's onset or end, keeping it at least SHORTEST_NOTE_SECONDS long and off its
// neighbours.
function dragEdge(dx) {
    const note = drag.note;
    const original = drag.originals.get(note.id);
    const index = state.notes.indexOf(note);
    const previous = state.notes[index - 1];
    const next = state.notes[index + 1];
    const end = original.onsetSeconds + original.durationSeconds;
    const moved = dx / view.pixelsPerSecond;
    if (drag.mode === "onset") {
        const lowest = previous ? previous.onsetSeconds + previous.durationSeconds : 0;
        const onset = Math.min(end - SHORTEST_NOTE_SECONDS, Math.max(lowest, original.onsetSeconds + moved));
        note.onsetSeconds = onset;
        note.durationSeconds = end - onset;
    } else {
        const highest = next ? next.onsetSeconds : takeSeconds();
        const newEnd = Math.max(original.onsetSeconds + SHORTEST_NOTE_SECONDS, Math.min(highest, end + moved));
        note.durationSeconds = newEnd - original.onsetSeconds;
    }
}

function updateBox(point) {
    const left = Math.min(point.x, drag.start.x);
    const right = Math.max(point.x, drag.start.x);
    const top = Math.min(point.y, drag.start.y);
    const bottom = Math.max(point.y, drag.start.y);
    let box = elements.noteLayer.querySelector(".selection-box");
    if (!box) {
        box = svgElement("rect", {class: "selection-box"});
        elements.noteLayer.append(box);
    }
    box.setAttribute("x", left);
    box.setAttribute("y", top);
    box.setAttribute("width", right - left);
    box.setAttribute("height", bottom - top);
    const fromSeconds = secondsOfX(left);
    const toSeconds = secondsOfX(right);
    const highNote = noteOfY(top);
    const lowNote = noteOfY(bottom);
    state.selection = new Set(drag.additive ? drag.initialSelection : []);
    for (const note of state.notes) {
        const pitch = note.note + note.cents / 100;
        if (note.onsetSeconds < toSeconds && note.onsetSeconds + note.durationSeconds > fromSeconds &&
            pitch + 0.5 > lowNote && pitch - 0.5 < highNote) {
            state.selection.add(note.id);
        }
    }
}

function onRollPointerUp(event) {
    if (!drag) return;
    const finished = drag;
    drag = null;
    elements.noteLayer.querySelector(".selection-box")?.remove();
    if (elements.roll.hasPointerCapture(event.pointerId)) elements.roll.releasePointerCapture(event.pointerId);
    if (finished.mode === "box") {
        if (!finished.moved) {
            if (!finished.additive) state.selection.clear();
            state.playheadSeconds = Math.max(0, Math.min(takeSeconds(), secondsOfX(finished.start.x)));
        }
    } else if (finished.moved) {
        sortNotes();
        if (editKey() !== finished.beforeKey) pushUndo(finished.before);
    } else {
        state.selection = new Set([finished.note.id]);
    }
    redraw();
}

function updateCursor(event, point) {
    if (drag) return;
    const note = noteUnder(event);
    let cursor = "default";
    if (note) {
        const left = xOfSeconds(note.onsetSeconds);
        const right = xOfSeconds(note.onsetSeconds + note.durationSeconds);
        const nearEdge = right - left > 3 * EDGE_GRAB_PX &&
                         (point.x - left <= EDGE_GRAB_PX || right - point.x <= EDGE_GRAB_PX);
        cursor = nearEdge ? "ew-resize" : "ns-resize";
    }
    elements.roll.style.cursor = cursor;
}

function onRollDoubleClick(event) {
    if (noteUnder(event)) return;
    const point = rollPoint(event);
    const midiNote = Math.round(noteOfY(point.y));
    if (midiNote < LOWEST_MIDI_NOTE || midiNote > HIGHEST_MIDI_NOTE) return;
    addNote(Math.max(0, secondsOfX(point.x)), midiNote);
}

function onWheel(event) {
    event.preventDefault();
    const point = rollPoint(event);
    const delta = event.deltaY || event.deltaX;
    const factor = delta < 0 ? ZOOM_STEP : 1 / ZOOM_STEP;
    if (event.ctrlKey) {
        zoomPitch(factor, point.y);
    } else if (event.altKey) {
        view.topNote += (delta < 0 ? 1 : -1) * 2;
        clampView();
        redraw();
    } else if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
        view.startSeconds += (delta / 100) * (rollWidth() / view.pixelsPerSecond) * PLAYHEAD_STEP_OF_VIEW;
        clampView();
        redraw();
    } else {
        zoomTime(factor, Math.max(0, point.x));
    }
}

function placePlayheadFromRuler(event) {
    const bounds = elements.ruler.getBoundingClientRect();
    state.playheadSeconds = Math.max(0, Math.min(takeSeconds(), secondsOfX(event.clientX - bounds.left)));
    if (player.playing) play();
    redraw();
}

function moveViewFromOverview(event) {
    const bounds = elements.overview.getBoundingClientRect();
    const seconds = ((event.clientX - bounds.left) / bounds.width) * takeSeconds();
    view.startSeconds = seconds - rollWidth() / view.pixelsPerSecond / 2;
    clampView();
    redraw();
}

// ---- Keys ------------------------------------------------------------------------------------------

function inFormControl(target) {
    return target instanceof HTMLElement && target.closest("input, select, textarea, dialog") !== null;
}

function onKeyDown(event) {
    const command = event.ctrlKey || event.metaKey;
    const key = event.key;
    if (command && key.toLowerCase() === "s") {
        event.preventDefault();
        save();
        return;
    }
    if (inFormControl(event.target)) {
        if (key === "Escape") event.target.blur();
        return;
    }
    const onButton = event.target instanceof HTMLElement && event.target.closest("button") !== null;
    if (command && key.toLowerCase() === "z") {
        event.preventDefault();
        if (event.shiftKey) redo();
        else undo();
        return;
    }
    if (command && key.toLowerCase() === "y") {
        event.preventDefault();
        redo();
        return;
    }
    if (command && key.toLowerCase() === "a") {
        event.preventDefault();
        state.selection = new Set(state.notes.map((note) => note.id));
        redraw();
        return;
    }
    if (command || event.altKey) return;
    const handled = handleKey(key, event.shiftKey, onButton);
    if (handled) event.preventDefault();
}

// The editor's own keys; true when the key was one of them.
function handleKey(key, shift, onButton) {
    switch (key) {
    case "Tab":
        if (onButton) return false;
        if (selectStep(shift ? -1 : 1)) {
            elements.roll.focus();
            return true;
        }
        return false;
    case "ArrowUp":
    case "ArrowDown": {
        const direction = key === "ArrowUp" ? 1 : -1;
        if (state.selection.size === 0) {
            view.topNote += direction;
            clampView();
            redraw();
        } else if (shift) {
            moveSelectedCents(direction * CENTS_STEP);
        } else {
            moveSelectedSemitones(direction * SEMITONE_STEP);
        }
        return true;
    }
    case "ArrowLeft":
    case "ArrowRight": {
        const step = (rollWidth() / view.pixelsPerSecond) * PLAYHEAD_STEP_OF_VIEW;
        const moved = state.playheadSeconds + (key === "ArrowLeft" ? -step : step);
        state.playheadSeconds = Math.max(0, Math.min(takeSeconds(), moved));
        redraw();
        return true;
    }
    case "Home":
    case "End":
        state.playheadSeconds = key === "Home" ? 0 : takeSeconds();
        view.startSeconds = key === "Home" ? 0 : takeSeconds();
        clampView();
        redraw();
        return true;
    case "PageUp":
    case "PageDown":
        view.topNote += key === "PageUp" ? 12 : -12;
        clampView();
        redraw();
        return true;
    case "Delete":
    case "Backspace":
        deleteSelected();
        return true;
    case "Escape":
        state.selection.clear();
        redraw();
        return true;
    case " ":
        if (onButton) return false;
        togglePlay();
        return true;
    case "+":
    case "=":
        zoomTime(ZOOM_STEP, Math.max(0, xOfSeconds(state.playheadSeconds)));
        return true;
    case "-":
    case "_":
        zoomTime(1 / ZOOM_STEP, Math.max(0, xOfSeconds(state.playheadSeconds)));
        return true;
    case "0":
        fitView();
        redraw();
        return true;
    default:
        break;
    }
    switch (key.toLowerCase()) {
    case "s":
        splitAtPlayhead();
        return true;
    case "m":
        mergeWithNext();
        return true;
    case "r":
        render();
        return true;
    case "a":
        toggleHearing();
        return true;
    case "l":
        toggleLoop();
        redraw();
        return true;
    default:
        return false;
    }
}

// ---- Start -----------------------------------------------------------------------------------------

function bindElements() {
    for (const [name, id] of Object.entries({overview: "overview", ruler: "ruler", keyboard: "keyboard",
                                             roll: "roll", rollCanvas: "roll-canvas", curveCanvas: "curve-canvas",
                                             noteLayer: "note-layer",
                                             settings: "settings"})) {
        elements[name] = document.getElementById(id);
    }
}

function bindEvents() {
    elements.roll.addEventListener("pointerdown", onRollPointerDown);
    elements.roll.addEventListener("pointermove", onRollPointerMove);
    elements.roll.addEventListener("pointerup", onRollPointerUp);
    elements.roll.addEventListener("pointercancel", onRollPointerUp);
    elements.roll.addEventListener("dblclick", onRollDoubleClick);
    elements.roll.addEventListener("wheel", onWheel, {passive: false});
    elements.keyboard.addEventListener("wheel", onWheel, {passive: false});
    let rulerDragging = false;
    elements.ruler.addEventListener("pointerdown", (event) => {
        rulerDragging = true;
        elements.ruler.setPointerCapture(event.pointerId);
        placePlayheadFromRuler(event);
    });
    elements.ruler.addEventListener("pointermove", (event) => {
        if (rulerDragging && !player.playing) placePlayheadFromRuler(event);
    });
    elements.ruler.addEventListener("pointerup", () => {
        rulerDragging = false;
    });
    let overviewDragging = false;
    elements.overview.addEventListener("pointerdown", (event) => {
        overviewDragging = true;
        elements.overview.setPointerCapture(event.pointerId);
        moveViewFromOverview(event);
    });
    elements.overview.addEventListener("pointermove", (event) => {
        if (overviewDragging) moveViewFromOverview(event);
    });
    elements.overview.addEventListener("pointerup", () => {
        overviewDragging = false;
    });
    document.getElementById("render-button").addEventListener("click", () => render());
    document.getElementById("save-button").addEventListener("click", () => save());
    document.getElementById("play-button").addEventListener("click", togglePlay);
    document.getElementById("listen-button").addEventListener("click", toggleHearing);
    document.getElementById("loop-button").addEventListener("click", () => {
        toggleLoop();
        redraw();
    });
    document.addEventListener("keydown", onKeyDown);
    window.addEventListener("resize", () => {
        clampView();
        redraw();
    });
}

async function start() {
    bindElements();
    bindEvents();
    const {ok, answer} = await requestJson("GET", "/api/take");
    if (!ok) {
        setStatus(`Cannot load the take: ${answer.error}`);
        return;
    }
    state.take = answer.take;
    state.parameters = answer.parameters;
    state.settings = {...answer.settings};
    state.waveform = answer.waveform;
    state.sungNotes = answer.sungNotes || [];
    state.notes = (answer.notes || []).map(withId);
    sortNotes();
    applyPitchAndNotes(answer);
    state.renderedEdit = editKey();
    document.getElementById("take-name").textContent = state.take.name;
    document.title = `${state.take.name} – Verinel take editor`;
    buildSettingsForm();
    fitView();
    setStatus(`${state.notes.length} notes, ${formatSeconds(takeSeconds())}. Tab selects a note.`);
    document.body.dataset.ready = "true";
    drawNow();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
