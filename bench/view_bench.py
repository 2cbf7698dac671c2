#!/usr/bin/python3
"""The viewer on a big card, in headless Chromium and over plain HTTP: first
frame of every channel after choosing a day, seeks, the day's GPS track cold
and on a warm card, one channel's requests while the others' segments are
made, and the server's resident memory while four channels play.

    view_bench.py QUODEX CARD RESULTS_FILE

QUODEX_BENCH_VIEW_PLAY_S sets the playing period (600 s by default),
QUODEX_BENCH_VIEW_WARM_S how long the server has had the card before the
warm track is asked for (20 s by default). Writes key=value lines.
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'browser'))
import view_test  # noqa: E402 (its viewer, from the tests)

ENV = dict(os.environ, TZ='UTC')
PLAY_S = float(os.environ.get('QUODEX_BENCH_VIEW_PLAY_S', '600'))
WARM_S = float(os.environ.get('QUODEX_BENCH_VIEW_WARM_S', '20'))
SEEKS = 8
REPEATS = 5


class Server:
    """A quodex view server and a cookie for plain requests to it."""

    def __init__(self, quodex, card):
        self.work = tempfile.mkdtemp(prefix='quodex-view-bench-')
        self.process = subprocess.Popen([quodex, 'view', card, '--export-dir', self.work],
                                        stdout=subprocess.PIPE, env=ENV, text=True)
        self.url = self.process.stdout.readline().strip()
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        connection = http.client.HTTPConnection(self.host, self.port, timeout=60)
        connection.request('GET', '/?' + parts.query)
        answer = connection.getresponse()
        answer.read()
        self.cookie = answer.getheader('Set-Cookie').split(';')[0]
        connection.close()
        self.started = time.monotonic()

    def get(self, path, connection=None):
        """The body of a GET and the seconds it took, on a connection of its own
        unless one is given."""
        own = connection is None
        connection = connection or http.client.HTTPConnection(self.host, self.port, timeout=60)
        start = time.perf_counter()
        connection.request('GET', path, headers={'Cookie': self.cookie})
        answer = connection.getresponse()
        body = answer.read()
        took = time.perf_counter() - start
        if own:
            connection.close()
        if answer.status != 200:
            raise RuntimeError(f'{path}: {answer.status} {body[:200]!r}')
        return body, took

    def json(self, path):
        return json.loads(self.get(path)[0])

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.process.stdout.close()
        shutil.rmtree(self.work, ignore_errors=True)


class Browser:
    """The browser test's viewer (its server and headless Chromium), with a
    seek that also tells when the server had answered."""

    def __init__(self, quodex, card, export_dir):
        view_test.QUODEX = quodex
        self.viewer = view_test.Viewer(card, export_dir)
        self.driver = self.viewer.driver
        self.pid = self.viewer.server.pid
        self.driver.set_script_timeout(60)

    def close(self):
        self.viewer.close()

    def choose_day(self, day):
        """Seconds until every channel shows a frame, and until the server
        had answered for those frames."""
        self.driver.execute_script(
            'performance.clearResourceTimings(); window.askedAt = performance.now()')
        return self.viewer.choose_day(day), self.served()

    def seek(self, t):
        """Seconds until every channel shows t, and of those the seconds until
        the server had answered the requests that the seek started."""
        self.driver.execute_script('performance.clearResourceTimings()')
        took = self.viewer.wait_for(f'''
            return window.quodexView.state().channels.every((c) => c.noRecording ||
                (c.readyState >= 2 && !c.seeking && Math.abs(c.currentTime - {t}) < 0.1));''',
            15, f'window.askedAt = performance.now(); window.quodexView.seek({t})')
        return took, self.served()

    def served(self):
        """Seconds from window.askedAt until the last channel had its key
        frames, init and first segment (one key-frame interval, or asked for
        by time)."""
        return self.driver.execute_script('''
            const got = {};
            const segment = {};
            for (const e of performance.getEntriesByType('resource')) {
              const m = e.name.match(/api\\/v1\\/(keyframes|media\\/init|media\\/segment).*ch=(\\d+)(.*(n=1|at=))?/);
              if (!m || e.startTime < window.askedAt) {
                continue;
              }
              const end = e.responseEnd - window.askedAt;
              if (m[1] !== 'media/segment') {
                got[m[2]] = Math.max(got[m[2]] || 0, end);
              } else if (m[3]) {
                segment[m[2]] = Math.min(segment[m[2]] ?? Infinity, end);
              }
            }
            for (const [ch, end] of Object.entries(segment)) {
              got[ch] = Math.max(got[ch] || 0, end);
            }
            return Math.max(0, ...Object.values(got)) / 1000;''')


def memory_kib(pid):
    found = {}
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            key, _, value = line.partition(':')
            if key in ('VmRSS', 'VmHWM'):
                found[key] = int(value.split()[0])
    return found


def fragments_of(server, day):
    return server.json(f'/api/v1/fragments?day={day}')['fragments']


def keys_path(fragment):
    return f'/api/v1/keyframes?frag={urllib.parse.quote(fragment["id"])}&ch={fragment["channel"]}'


def segment_path(fragment, first, count):
    return (f'/api/v1/media/segment?frag={urllib.parse.quote(fragment["id"])}'
            f'&ch={fragment["channel"]}&from={first}&n={count}')


def gps_track(quodex, card, day, out):
    """The track on a fresh server at once, and on one that has had the card
    for a while; then asked again."""
    server = Server(quodex, card)
    try:
        out['gps_cold_s'] = server.get(f'/api/v1/gps?day={day}')[1]
        out['gps_again_s'] = server.get(f'/api/v1/gps?day={day}')[1]
    finally:
        server.close()
    server = Server(quodex, card)
    try:
        time.sleep(max(0.0, WARM_S - (time.monotonic() - server.started)))
        out['gps_warm_s'] = server.get(f'/api/v1/gps?day={day}')[1]
        out['points'] = sum(len(t) for t in server.json(f'/api/v1/gps?day={day}')['tracks'])
    finally:
        server.close()


def page(quodex, card, day, out):
    """First frames and seeks in the page, then memory while it plays."""
    work = tempfile.mkdtemp(prefix='quodex-view-bench-')
    browser = Browser(quodex, card, work)
    try:
        out['first_frame_fresh_s'], out['first_frame_fresh_served_s'] = browser.choose_day(day)
        firsts = [browser.choose_day(day) for _ in range(REPEATS)]
        out['first_frame_s'] = statistics.median(s for s, _ in firsts)
        out['first_frame_max_s'] = max(s for s, _ in firsts)
        out['first_frame_served_s'] = statistics.median(s for _, s in firsts)
        fragments = json.loads(browser.driver.execute_async_script(f'''
            const done = arguments[arguments.length - 1];
            fetch('/api/v1/fragments?day={day}').then((r) => r.text()).then(done);'''))['fragments']
        end = max(f['end_us'] for f in fragments)
        origin = min(f['start_us'] for f in fragments)
        length = (end - origin) / 1e6
        # Spread over the day, each in another fragment than the one before.
        targets = [round(length * (0.07 + 0.86 * ((i * 5) % SEEKS) / SEEKS), 2)
                   for i in range(SEEKS)]
        seeks = [browser.seek(t) for t in targets]
        out['seek_s'] = statistics.median(s for s, _ in seeks)
        out['seek_max_s'] = max(s for s, _ in seeks)
        out['seek_served_s'] = statistics.median(s for _, s in seeks)
        browser.seek(1.0)
        browser.driver.execute_script('window.quodexView.play(true)')
        start = time.monotonic()
        samples = [memory_kib(browser.pid)]
        while time.monotonic() - start < PLAY_S:
            time.sleep(min(5.0, PLAY_S))
            samples.append(memory_kib(browser.pid))
        played = browser.driver.execute_script('return window.quodexView.state().t')
        browser.driver.execute_script('window.quodexView.play(false)')
        out['play_s'] = PLAY_S
        out['played_s'] = played - 1.0
        out['rss_start_mib'] = samples[0]['VmRSS'] / 1024
        out['rss_end_mib'] = samples[-1]['VmRSS'] / 1024
        out['rss_max_mib'] = max(s['VmRSS'] for s in samples) / 1024
        out['hwm_mib'] = samples[-1]['VmHWM'] / 1024
    finally:
        browser.close()
        shutil.rmtree(work, ignore_errors=True)


def crosstalk(quodex, card, day, out):
    """Channel 0's key frames and one-key-frame segment, alone and while
    channels 1 to 3 fetch segments without pause."""
    server = Server(quodex, card)
    try:
        fragments = fragments_of(server, day)
        first = {}
        for f in fragments:
            first.setdefault(f['channel'], []).append(f)
        channels = sorted(first)
        mine = first[channels[0]][len(first[channels[0]]) // 2]
        for f in fragments:
            server.get(keys_path(f))  # every scan made before the clock runs
        small = [keys_path(mine), segment_path(mine, 10, 1)]

        def times():
            connection = http.client.HTTPConnection(server.host, server.port, timeout=60)
            found = {path: [] for path in small}
            for _ in range(15):
                for path in small:
                    found[path].append(server.get(path, connection)[1])
                time.sleep(0.05)
            connection.close()
            return found

        alone = times()
        running = threading.Event()
        running.set()

        def busy(channel):
            connection = http.client.HTTPConnection(server.host, server.port, timeout=60)
            while running.is_set():
                for f in first[channel]:
                    keys = server.json(keys_path(f))['key_frames']
                    for k in range(0, len(keys), 4):
                        if not running.is_set():
                            break
                        server.get(segment_path(f, k, 4), connection)
            connection.close()

        others = [threading.Thread(target=busy, args=(c,)) for c in channels[1:4]]
        for t in others:
            t.start()
        time.sleep(1.0)
        loaded = times()
        running.clear()
        for t in others:
            t.join()
        for path, name in zip(small, ('keyframes', 'segment')):
            out[f'{name}_alone_s'] = statistics.median(alone[path])
            out[f'{name}_loaded_s'] = statistics.median(loaded[path])
            out[f'{name}_delay_max_s'] = max(loaded[path]) - statistics.median(alone[path])
    finally:
        server.close()


def main():
    quodex, card, results = sys.argv[1:4]
    probe = Server(quodex, card)
    try:
        days = probe.json('/api/v1/days')['days']
        day = max(days, key=lambda d: d['fragments'])['day']
        out = {'fragments': days[0]['fragments'] if len(days) == 1 else
               sum(d['fragments'] for d in days), 'channels': len(days[0]['channels'])}
    finally:
        probe.close()
    gps_track(quodex, card, day, out)
    crosstalk(quodex, card, day, out)
    page(quodex, card, day, out)
    with open(results, 'w') as f:
        for key, value in out.items():
            f.write(f'{key}={value:.4f}\n' if isinstance(value, float) else f'{key}={value}\n')
    print(json.dumps(out, indent=1))


if __name__ == '__main__':
    main()
