// One channel's tile: a video element fed through Media Source Extensions
// with fragmented MP4 segments of the channel's fragments. Media time is page
// time: seconds since the day's first recording.
import { getBytes, getJson } from './api.js';

const KEY_FRAMES_PER_SEGMENT = 4;
const BUFFER_AHEAD_S = 12;
const KEEP_BEHIND_S = 20;
const DRIFT_S = 0.08;
// After a seek, the rest is fetched once the picture shows, or after this.
const PICTURE_WAIT_MS = 1000;
// A seek this close to the next key frame takes that interval too: the
// browser wants a few frames past the target before it shows it.
const NEAR_NEXT_KEY_S = 0.2;

function encode(value) {
  return encodeURIComponent(value);
}

export class ChannelPlayer {
  constructor(channel, fragments, originUs, parent) {
    this.channel = channel;
    this.fragments = fragments; // of this channel, by start
    this.originUs = originUs;
    this.tile = document.createElement('div');
    this.tile.className = 'tile';
    this.video = document.createElement('video');
    this.video.muted = true;
    this.video.playsInline = true;
    this.label = document.createElement('div');
    this.label.className = 'label';
    this.label.textContent = `channel ${channel}`;
    this.absent = document.createElement('div');
    this.absent.className = 'absent';
    this.absent.textContent = 'no recording';
    this.overlay = document.createElement('div');
    this.overlay.className = 'overlay';
    this.overlay.hidden = true;
    this.snapButton = document.createElement('button');
    this.snapButton.className = 'snap';
    this.snapButton.textContent = 'Snapshot';
    this.snapButton.title = `Save channel ${channel}'s picture as PNG`;
    this.tile.append(this.video, this.label, this.absent, this.overlay, this.snapButton);
    parent.append(this.tile);
    this.presented = null; // media time of the frame last put on screen
    this.framesShown = 0;
    this.counted = null; // {key, colours} of the picture last sampled
    if (this.video.requestVideoFrameCallback) {
      const watch = (now, frame) => {
        this.presented = frame.mediaTime;
        this.framesShown += 1;
        if (!this.closed) {
          this.video.requestVideoFrameCallback(watch);
        }
      };
      this.video.requestVideoFrameCallback(watch);
    }
    this.keyFrames = new Map(); // fragment id -> key-frame answer, promised
    this.keyAnswers = new Map(); // the same, once it came
    this.generation = 0;
    this.queue = Promise.resolve();
    this.next = null; // {fragment, index} of the next segment to fetch
    this.initFor = null;
    this.inits = new Map(); // fragment id -> init segment, promised
    this.appendedInit = null; // the bytes of the init segment in the buffer
    this.fetching = null; // the generation whose segments are being fetched
    this.seeking = null; // the generation of a seek under way
    this.exact = { from: 0, until: Infinity }; // where the buffer has every picture
    this.stale = false; // the video holds a still's end of stream
    this.stillAt = 0; // the time of the last still
    this.mayResume = false; // the page let the video leave its still
    this.pictured = Promise.resolve(); // the last seek shows its picture
    this.leaving = false; // the video's seek away from its still is under way
    this.video.addEventListener('seeked', () => {
      this.leaving = false;
    });
    this.rate = 1;
    this.ready = this.open();
  }

  open() {
    return new Promise((resolve) => {
      this.source = new MediaSource();
      this.video.src = URL.createObjectURL(this.source);
      this.source.addEventListener('sourceopen', () => resolve(), { once: true });
    });
  }

  close() {
    this.closed = true;
    this.next = null;
    this.generation += 1;
    this.video.pause();
    this.video.removeAttribute('src');
    this.video.load();
    this.tile.remove();
  }

  // Faster playback needs more ahead and allows more drift between channels.
  setRate(rate) {
    this.rate = rate;
    if (this.video.playbackRate !== rate) {
      this.video.playbackRate = rate;
    }
    this.video.defaultPlaybackRate = rate;
  }

  ahead() {
    return BUFFER_AHEAD_S * Math.min(Math.max(this.rate, 1), 4);
  }

  seconds(us) {
    return (us - this.originUs) / 1e6;
  }

  fragmentAt(t) {
    return this.fragments.find((f) => this.seconds(f.start_us) <= t && t < this.seconds(f.end_us));
  }

  fragmentAfter(fragment) {
    const at = this.fragments.indexOf(fragment);
    return at >= 0 ? this.fragments[at + 1] : undefined;
  }

  async keys(fragment) {
    if (!this.keyFrames.has(fragment.id)) {
      this.keyFrames.set(
        fragment.id,
        getJson(`/api/v1/keyframes?frag=${encode(fragment.id)}&ch=${this.channel}`)
          .then((answer) => {
            this.keyAnswers.set(fragment.id, answer);
            return answer;
          }),
      );
    }
    return this.keyFrames.get(fragment.id);
  }

  init(fragment) {
    if (!this.inits.has(fragment.id)) {
      const query = `frag=${encode(fragment.id)}&ch=${this.channel}`;
      const asked = getBytes(`/api/v1/media/init?${query}`);
      // A failed answer is asked again next time.
      asked.catch(() => this.inits.delete(fragment.id));
      this.inits.set(fragment.id, asked);
    }
    return this.inits.get(fragment.id);
  }

  // Appends a fragment's init segment unless the buffer has the same bytes:
  // a new one makes the browser set its decoder up again.
  appendInit(init) {
    const same = (a, b) => {
      if (!a || a.byteLength !== b.byteLength) {
        return false;
      }
      const x = new Uint8Array(a);
      const y = new Uint8Array(b);
      return x.every((v, i) => v === y[i]);
    };
    // Decided in turn: an abort queued before may have dropped the last one.
    return this.run((buffer) => {
      if (same(this.appendedInit, init.bytes)) {
        return false;
      }
      buffer.appendBuffer(init.bytes);
      this.appendedInit = init.bytes;
      return true;
    });
  }

  segment(fragment, index, count) {
    return getBytes(`/api/v1/media/segment?frag=${encode(fragment.id)}&ch=${this.channel}`
      + `&from=${index}&n=${count}`);
  }

  // The footage from the key frame before library time `at` to the picture
  // shown at `at`, without the pictures before it that none refers to: it
  // shows that picture and no other.
  segmentAt(fragment, at) {
    return getBytes(`/api/v1/media/segment?frag=${encode(fragment.id)}&ch=${this.channel}`
      + `&at=${Math.max(0, Math.floor(at))}`);
  }

  // Runs buffer operations one after another, each once the buffer is idle.
  run(operation) {
    this.queue = this.queue.then(() => new Promise((resolve, reject) => {
      const buffer = this.buffer;
      if (!buffer || this.closed) {
        resolve();
        return;
      }
      const done = () => resolve();
      buffer.addEventListener('updateend', done, { once: true });
      try {
        if (!operation(buffer)) {
          buffer.removeEventListener('updateend', done);
          resolve();
        }
      } catch (error) {
        buffer.removeEventListener('updateend', done);
        reject(error);
      }
    })).catch((error) => console.warn(`channel ${this.channel}: ${error.message}`));
    return this.queue;
  }

  async ensureBuffer(answer) {
    await this.ready;
    if (!this.buffer && !this.closed) {
      this.buffer = this.source.addSourceBuffer(answer.mime);
      this.buffer.mode = 'segments';
    }
  }

  // Starts showing time t: the segment with the key frame at or before it.
  async seek(t, playing = !this.video.paused) {
    this.generation += 1;
    const generation = this.generation;
    this.seeking = generation;
    this.mayResume = false;
    this.pictured = new Promise((resolve) => {
      this.onPictured = resolve;
    });
    try {
      await this.startAt(t, generation, playing);
    } catch (error) {
      console.warn(`channel ${this.channel}: ${error.message}`);
    } finally {
      this.onPictured();
      if (this.seeking === generation) {
        this.seeking = null;
      }
    }
  }

  // Once every channel shows its picture: the video leaves its still in the
  // background, so that playing starts at once and in step. Sooner, a
  // channel's seek would keep the others' pictures waiting.
  settle() {
    this.mayResume = true;
    this.resume();
  }

  resume() {
    if (this.stale && this.mayResume && this.exact.until === Infinity && this.video.paused) {
      this.goTo(this.stillAt);
    }
  }

  async startAt(t, generation, playing) {
    const fragment = this.fragmentAt(t);
    this.absent.hidden = Boolean(fragment);
    if (!fragment) {
      this.video.pause();
      this.next = null;
      return;
    }
    if (this.isBuffered(t)) {
      this.goTo(t);
    }
    const wanted = this.originUs + t * 1e6;
    // Paused, the seek shows one picture: its segment, asked for by time,
    // needs neither the key frames nor the init segment first, and all three
    // are on their way together.
    this.init(fragment);
    const asked = this.keys(fragment);
    const still = playing || this.isBuffered(t) ? null : this.segmentAt(fragment, wanted);
    still?.catch(() => {}); // a seek that came meanwhile leaves it unread
    const answer = await asked;
    if (generation !== this.generation) {
      return;
    }
    await this.ensureBuffer(answer);
    if (this.isBuffered(t)) {
      this.goTo(t);
      this.onPictured();
      await this.fill(t, generation);
      return;
    }
    let index = 0;
    answer.key_frames.forEach((pts, i) => {
      if (pts <= wanted) {
        index = i;
      }
    });
    const nextKey = answer.key_frames[index + 1];
    const count = nextKey !== undefined && nextKey - wanted < NEAR_NEXT_KEY_S * 1e6 ? 2 : 1;
    // The segment comes while the old footage is dropped.
    const segment = still ? null : this.segment(fragment, index, count);
    this.fetching = generation; // the rest waits for the picture
    this.next = null;
    try {
      this.run((buffer) => {
        if (buffer.updating) {
          buffer.abort();
          this.appendedInit = null;
        }
        if (buffer.buffered.length === 0) {
          return false;
        }
        buffer.remove(0, Infinity);
        return true;
      });
      this.initFor = null;
      if (still) {
        await this.showStill(fragment, answer, still, t, index, count, generation);
      } else {
        this.exact = { from: 0, until: Infinity };
        // Only once the footage is in: a still may have ended the stream
        // before t.
        if (await this.put(fragment, answer, segment, index + count, generation)) {
          this.goTo(t);
          await this.picture();
          this.onPictured();
        }
      }
    } catch (error) {
      // A fragment that cannot be served is passed over, the rest plays.
      console.warn(`channel ${this.channel}, ${fragment.id}: ${error.message}`);
      if (generation === this.generation) {
        const later = this.fragmentAfter(fragment);
        this.next = later ? { fragment: later, index: 0 } : null;
      }
    } finally {
      if (this.fetching === generation) {
        this.fetching = null;
      }
    }
    if (generation === this.generation) {
      await this.fill(t, generation);
    }
  }

  // Shows the picture at t from a segment that ends with it, then puts the
  // whole interval from the key frame over it for playing on. Told the
  // stream ends there, the browser decodes no picture past t before it shows
  // it; it then needs a seek of its own before it plays on (see goTo).
  async showStill(fragment, answer, still, t, index, count, generation) {
    this.exact = { from: t, until: t };
    if (!await this.put(fragment, answer, still, index, generation)) {
      return;
    }
    await this.run(() => {
      if (this.source.readyState === 'open') {
        this.source.endOfStream();
      }
      return false;
    });
    this.goTo(t);
    this.stale = true;
    this.stillAt = t;
    await this.picture();
    this.onPictured();
    if (generation !== this.generation) {
      return;
    }
    const whole = this.segment(fragment, index, count);
    if (await this.put(fragment, answer, whole, index + count, generation)) {
      this.exact = { from: 0, until: Infinity };
      this.resume();
    }
  }

  // Sends the video to t. After a still the browser holds the end of the
  // stream: only a seek of its own starts it again, and one to where it is
  // paused it skips. A microsecond on, it shows the same picture.
  goTo(t) {
    this.video.currentTime = this.stale ? t + 1e-6 : t;
    this.leaving = this.stale;
    this.stale = false;
  }

  // True while the video cannot yet play on from a still at t: the others
  // wait for it, so that all start in step.
  preparing(t) {
    return (this.stale || this.leaving) && this.fragmentAt(t) !== undefined;
  }

  // The segment after the one ending before key frame `following`.
  after(fragment, answer, following) {
    if (following < answer.key_frames.length) {
      return { fragment, index: following };
    }
    const later = this.fragmentAfter(fragment);
    return later ? { fragment: later, index: 0 } : null;
  }

  // Resolves once the video shows the frame it was sent to, or after a while.
  picture() {
    const video = this.video;
    const shows = () => video.readyState >= 2 && !video.seeking;
    if (shows()) {
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      const events = ['seeked', 'loadeddata', 'canplay', 'emptied'];
      let timer = null;
      const check = () => {
        if (shows() || this.closed) {
          finish();
        }
      };
      const finish = () => {
        clearTimeout(timer);
        events.forEach((name) => video.removeEventListener(name, check));
        resolve();
      };
      timer = setTimeout(finish, PICTURE_WAIT_MS);
      events.forEach((name) => video.addEventListener(name, check));
    });
  }

  isBuffered(t) {
    // Around a still, the buffer lacks pictures until the whole interval is in.
    if (t < this.exact.from || t > this.exact.until) {
      return false;
    }
    const ranges = this.buffer && !this.closed ? this.buffer.buffered : null;
    for (let i = 0; ranges && i < ranges.length; i += 1) {
      if (ranges.start(i) <= t + 0.02 && t < ranges.end(i) - 0.1) {
        return true;
      }
    }
    return false;
  }

  bufferedEnd(t) {
    const ranges = this.buffer && !this.closed ? this.buffer.buffered : null;
    for (let i = 0; ranges && i < ranges.length; i += 1) {
      if (ranges.start(i) <= t + 0.05 && t <= ranges.end(i)) {
        return ranges.end(i);
      }
    }
    return t;
  }

  // Fetches segments until the buffer reaches far enough ahead of t.
  async fill(t, generation = this.generation) {
    // A loop of an earlier seek ends by itself at its next step.
    if (this.fetching === generation) {
      return;
    }
    this.fetching = generation;
    try {
      while (this.next && generation === this.generation) {
        const { fragment, index, count } = this.next;
        if (this.seconds(fragment.start_us) > t + this.ahead()
            || this.bufferedEnd(t) > t + this.ahead()) {
          break;
        }
        try {
          await this.appendSegment(fragment, index, count || KEY_FRAMES_PER_SEGMENT, generation);
        } catch (error) {
          // A fragment that cannot be served is passed over, the rest plays.
          console.warn(`channel ${this.channel}, ${fragment.id}: ${error.message}`);
          const after = this.fragmentAfter(fragment);
          this.next = after ? { fragment: after, index: 0 } : null;
        }
      }
    } finally {
      if (this.fetching === generation) {
        this.fetching = null;
      }
    }
  }

  async appendSegment(fragment, index, count, generation) {
    const answer = await this.keys(fragment);
    await this.put(fragment, answer, this.segment(fragment, index, count), index + count,
      generation);
  }

  // Appends a segment on its way, after the fragment's init segment if the
  // buffer's last one was another fragment's; false if a seek came between.
  async put(fragment, answer, segment, following, generation) {
    segment.catch(() => {});
    if (this.initFor !== fragment.id) {
      const init = await this.init(fragment);
      if (generation !== this.generation) {
        return false;
      }
      await this.appendInit(init);
      this.initFor = fragment.id;
    }
    const bytes = await segment;
    if (generation !== this.generation) {
      return false;
    }
    await this.run((buffer) => {
      buffer.timestampOffset = this.seconds(bytes.originUs);
      buffer.appendBuffer(bytes.bytes);
      return true;
    });
    if (generation !== this.generation) {
      return false;
    }
    this.next = this.after(fragment, answer, following);
    return true;
  }

  trim(t) {
    const ranges = this.buffer && !this.closed ? this.buffer.buffered : null;
    if (ranges && ranges.length > 0 && ranges.start(0) < t - KEEP_BEHIND_S - 5) {
      this.run((buffer) => {
        buffer.remove(0, t - KEEP_BEHIND_S);
        return true;
      });
    }
  }

  // Follows the page clock: playing or paused at t, or "no recording"; held,
  // it waits at t for another channel.
  follow(t, playing, rate = this.rate, held = false) {
    if (rate !== this.rate || this.video.playbackRate !== rate) {
      this.setRate(rate);
    }
    const fragment = this.fragmentAt(t);
    this.absent.hidden = Boolean(fragment);
    if (!fragment) {
      if (!this.video.paused) {
        this.video.pause();
      }
      return;
    }
    if (!this.isBuffered(t)) {
      if (this.seeking !== null) {
        return;
      }
      if (!this.next || this.seconds(this.next.fragment.start_us) > t + this.ahead()) {
        this.seek(t, playing);
      } else {
        this.fill(t);
      }
      return;
    }
    if (playing && this.stale) {
      // Played on from a still only once the interval after it is in; if
      // it failed to come, the channel starts afresh.
      if (this.exact.until !== Infinity) {
        if (this.seeking === null) {
          this.seek(t, true);
        }
        return;
      }
      this.goTo(t);
    }
    const drift = playing ? DRIFT_S * Math.max(this.rate, 1) : DRIFT_S / 4;
    if (Math.abs(this.video.currentTime - t) > drift) {
      this.goTo(t);
    }
    if (playing && !held && this.video.paused) {
      this.video.play().catch(() => {});
    } else if ((!playing || held) && !this.video.paused) {
      this.video.pause();
    }
    this.fill(t);
    this.trim(t);
  }

  // True when this channel's video can carry the page clock at t.
  leads(t, rate = this.rate) {
    return this.fragmentAt(t) !== undefined && !this.video.paused && !this.video.seeking
      && this.isBuffered(t) && this.video.readyState >= 3
      && Math.abs(this.video.currentTime - t) < 0.25 * Math.max(rate, 1);
  }

  // True while footage at t is still on its way (not at a fragment's very end).
  waits(t) {
    const fragment = this.fragmentAt(t);
    return fragment !== undefined && t < this.seconds(fragment.end_us) - 0.2
      && (!this.isBuffered(t) || this.video.readyState < 3 || this.preparing(t));
  }

  // Width over height of the picture, 4:3 until the video tells.
  aspect() {
    const { videoWidth, videoHeight } = this.video;
    return videoWidth > 0 && videoHeight > 0 ? videoWidth / videoHeight : 4 / 3;
  }

  // The fragment and library time stamp of the frame on screen, or null. The
  // frame shown at currentTime is the last one starting at or before it.
  shownFrame() {
    // Paused in a gap, the video still holds the last frame before it.
    if (this.video.readyState < 2 || !this.absent.hidden) {
      return null;
    }
    const t = this.video.currentTime;
    const fragment = this.fragmentAt(t);
    const answer = fragment && this.keyAnswers.get(fragment.id);
    if (!answer || answer.key_frames.length === 0) {
      return null;
    }
    const frameUs = answer.frame_us > 0 ? answer.frame_us : 40000;
    // What the compositor reported, while it is the frame for currentTime.
    const presented = this.presented;
    let wanted = this.originUs + t * 1e6;
    if (presented !== null && presented <= t + 1e-4 && t - presented < frameUs / 1e6) {
      wanted = this.originUs + presented * 1e6;
    }
    const keys = answer.key_frames.filter((k) => k <= wanted + 1);
    const key = keys.length > 0 ? keys[keys.length - 1] : answer.key_frames[0];
    const steps = Math.max(0, Math.floor((wanted - key) / frameUs + 1e-3));
    let pts = key + steps * frameUs;
    // end_pts is where the last frame ends.
    if (answer.end_pts > key && pts >= answer.end_pts) {
      pts = answer.end_pts - frameUs;
    }
    return { fragment, ptsUs: Math.round(pts) };
  }

  stats() {
    const quality = this.video.getVideoPlaybackQuality ? this.video.getVideoPlaybackQuality() : {};
    return {
      channel: this.channel,
      currentTime: this.video.currentTime,
      paused: this.video.paused,
      playbackRate: this.video.playbackRate,
      width: this.video.videoWidth,
      height: this.video.videoHeight,
      decodedFrames: quality.totalVideoFrames || 0,
      audioBytes: this.video.webkitAudioDecodedByteCount || 0,
      noRecording: !this.absent.hidden,
      readyState: this.video.readyState,
      seeking: this.video.seeking,
      colours: this.colours(),
    };
  }

  // How many different colours a small sample of the picture has.
  colours() {
    if (this.video.readyState < 2) {
      return 0;
    }
    // Reading the picture back costs the page several milliseconds a
    // channel: a picture already sampled is not read again.
    const key = `${this.framesShown}|${this.video.currentTime}|${this.video.readyState}`;
    if (this.video.requestVideoFrameCallback && this.counted && this.counted.key === key) {
      return this.counted.colours;
    }
    const canvas = document.createElement('canvas');
    canvas.width = 16;
    canvas.height = 12;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(this.video, 0, 0, canvas.width, canvas.height);
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    const seen = new Set();
    for (let i = 0; i < pixels.length; i += 4) {
      seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    }
    this.counted = { key, colours: seen.size };
    return seen.size;
  }
}
