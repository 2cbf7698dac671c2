#!/usr/bin/python3
"""The viewer's page in headless Chromium on the sample store: days and lanes,
playback of every channel, seeks across gaps, the map marker, exports from the
page, damage marks and a clean console.

    view_test.py QUODEX STORE DAMAGED_STORES_TOOL WORK
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

CHROMIUM = '/usr/bin/chromium'
SKIP = 77

if __name__ == '__main__' and not os.path.exists(CHROMIUM):
    print(f'SKIP: the browser tests need {CHROMIUM} (Debian\'s chromium, with chromium-driver '
          'and python3-selenium)', file=sys.stderr)
    sys.exit(SKIP)

from selenium import webdriver  # noqa: E402 (after the check for the browser)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

QUODEX, STORE, DAMAGED_TOOL, WORK = sys.argv[1:5] if len(sys.argv) >= 5 else [''] * 4
ENV = dict(os.environ, TZ='UTC')
GPS_INTERVAL_S = 1.0
SECOND_DAY = '2021-01-26'
AFTER_GAP_S = 300.5  # the second day's fragments after the gap start at 300 s


def quodex_json(*args):
    return json.loads(subprocess.run([QUODEX, *args], env=ENV, check=True,
                                     capture_output=True, text=True).stdout)


class Viewer:
    """A quodex view server and a fresh headless browser on its page."""

    def __init__(self, store, export_dir, source=None,
                 ready='return document.querySelectorAll("#day-list button").length > 0'):
        """source: what the server shows, as its arguments (default: the store)."""
        self.server = subprocess.Popen([QUODEX, 'view', *(source or [store]), '--export-dir',
                                        export_dir], stdout=subprocess.PIPE, env=ENV, text=True)
        self.url = self.server.stdout.readline().strip()
        self.profile = tempfile.mkdtemp(prefix='quodex-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ['--headless=new', '--autoplay-policy=no-user-gesture-required',
                         '--window-size=1280,860', '--mute-audio',
                         f'--user-data-dir={self.profile}']:
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument('--no-sandbox')
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        self.driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
        self.driver.set_script_timeout(20)
        self.driver.get(self.url)
        self.wait_for(ready)

    def close(self):
        self.driver.quit()
        self.server.terminate()
        code = self.server.wait(timeout=10)
        self.server.stdout.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        if code != 0:
            raise AssertionError(f'the server ended with {code} on SIGTERM')

    def state(self):
        return self.driver.execute_script('return window.quodexView.state()')

    def wait_for(self, condition, timeout=10.0, action=''):
        """Runs an action in the page, then polls a condition (the body of a
        function); returns the seconds from the action until it held."""
        script = f'''
            const done = arguments[arguments.length - 1];
            const started = performance.now();
            {action};
            const check = () => {{
              const value = (() => {{ {condition} }})();
              if (value) {{ done((performance.now() - started) / 1000); return; }}
              if (performance.now() - started > {timeout * 1000}) {{ done(-1); return; }}
              requestAnimationFrame(check);
            }};
            check();'''
        took = self.driver.execute_async_script(script)
        if took < 0:
            raise AssertionError(f'timed out waiting for: {condition}\n{self.state()}')
        return took

    def choose_day(self, day):
        """Clicks the day; returns the seconds until every channel shows a frame."""
        return self.wait_for(f'''
            const s = window.quodexView.state();
            return s.day && s.day.day === "{day}" && s.channels.length > 0 &&
                s.channels.every((c) => c.readyState >= 2 && c.width > 0);''', 15,
            f'document.querySelector(\'#day-list button[data-day="{day}"]\').click()')

    def seek(self, t):
        """Seeks; returns the seconds until every channel shows t."""
        return self.wait_for(f'''
            return window.quodexView.state().channels.every((c) => c.noRecording ||
                (c.readyState >= 2 && !c.seeking && Math.abs(c.currentTime - {t}) < 0.1));''',
            15, f'window.quodexView.seek({t})')

    def severe_console_entries(self):
        return [e for e in self.driver.get_log('browser') if e['level'] == 'SEVERE']


class ViewerTest(unittest.TestCase):
    measured = {}

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        cls.exports = os.path.join(WORK, 'exports')
        os.makedirs(cls.exports)
        cls.viewer = Viewer(STORE, cls.exports)

    @classmethod
    def tearDownClass(cls):
        cls.viewer.close()
        print('\nmeasured: ' + json.dumps(cls.measured), file=sys.stderr)

    def test_1_days_and_lanes_match_ls(self):
        v = self.viewer
        buttons = v.driver.find_elements(By.CSS_SELECTOR, '#day-list button')
        days = [d['day'] for d in quodex_json('days', STORE, '--json')['days']]
        self.assertEqual([b.get_attribute('data-day') for b in buttons], days)
        for day in days:
            took = v.choose_day(day)
            self.assertGreater(took, 0, f'{day}: no frame in every channel')
            self.measured.setdefault('first_frame_s', []).append(round(took, 3))
            fragments = quodex_json('ls', STORE, day, '--json')['fragments']
            shown = v.state()['day']
            self.assertEqual(shown['channels'], sorted({f['channel'] for f in fragments}))
            self.assertEqual(shown['fragments'], len(fragments))
            self.assertEqual(shown['gaps'],
                             sum(1 for f in fragments if (f['gap_before_s'] or 0) > 0))
            self.assertEqual(len(v.state()['channels']), len(shown['channels']))

    def test_2_every_channel_plays(self):
        v = self.viewer
        v.choose_day(SECOND_DAY)
        v.driver.execute_script('window.quodexView.play(true)')
        v.wait_for('return window.quodexView.state().channels.every((c) => c.currentTime > 1.2)')
        first = v.state()['channels']
        time.sleep(0.5)
        later = v.state()['channels']
        expected = self.picture_size()
        for before, after in zip(first, later):
            self.assertEqual((after['width'], after['height']), expected)
            self.assertGreater(after['decodedFrames'], before['decodedFrames'])
            self.assertGreater(after['colours'], 4, 'the picture is one colour')
            self.assertGreater(after['audioBytes'], 0)
        v.driver.execute_script('window.quodexView.play(false)')

    def picture_size(self):
        clip = os.path.join(WORK, 'fragment.mkv')
        if not os.path.exists(clip):
            subprocess.run([QUODEX, 'export', STORE, '--channel', '1', '--at',
                            '2021-01-26T09:00:05Z', '-o', clip], env=ENV, check=True,
                           capture_output=True)
        info = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v',
                               '-show_entries', 'stream=width,height', '-of', 'json', clip],
                              check=True, capture_output=True, text=True).stdout
        stream = json.loads(info)['streams'][0]
        return stream['width'], stream['height']

    def test_3_seek_across_a_gap_and_play_over_one(self):
        v = self.viewer
        v.choose_day(SECOND_DAY)
        v.driver.execute_script('window.quodexView.play(false)')
        for target in [AFTER_GAP_S, 5.3, AFTER_GAP_S + 10]:
            took = v.seek(target)
            self.assertGreater(took, 0, f'seek to {target}')
            self.measured.setdefault('seek_s', []).append(round(took, 3))
            times = [c['currentTime'] for c in v.state()['channels']]
            self.assertLess(max(times) - min(times), 0.1)
            self.assertLess(max(abs(t - target) for t in times), 0.1)
        v.seek(150)
        self.assertTrue(all(c['noRecording'] for c in v.state()['channels']))
        v.seek(5.0)
        body = v.driver.find_element(By.TAG_NAME, 'body')
        for key, expected in [(Keys.ARROW_RIGHT, 6.0), (Keys.ARROW_UP, 16.0), ('.', 16.04),
                              (',', 16.0), (Keys.ARROW_DOWN, 6.0), (Keys.ARROW_LEFT, 5.0)]:
            body.send_keys(key)
            self.assertAlmostEqual(v.state()['t'], expected, places=3, msg=repr(key))
        body.send_keys(' ')
        self.assertTrue(v.state()['playing'])
        body.send_keys(' ')
        self.assertFalse(v.state()['playing'])
        v.seek(19.0)
        v.driver.execute_script('window.quodexView.play(true)')
        v.wait_for('return window.quodexView.state().t > 300.3', timeout=6)
        v.driver.execute_script('window.quodexView.play(false)')

    def test_3b_plays_on_into_the_next_fragment(self):
        v = self.viewer
        v.choose_day('2021-01-25')  # two fragments a channel, back to back at 20 s
        v.seek(18.5)
        v.driver.execute_script('window.quodexView.play(true)')
        v.wait_for('return window.quodexView.state().t > 21.5')
        s = v.state()
        v.driver.execute_script('window.quodexView.play(false)')
        for channel in s['channels']:
            self.assertFalse(channel['noRecording'])
            self.assertLess(abs(channel['currentTime'] - s['t']), 0.1)

    def test_4_marker_follows_and_speed_plot_seeks(self):
        v = self.viewer
        v.choose_day(SECOND_DAY)
        v.wait_for('return window.quodexView.state().point')
        v.seek(2.0)
        v.driver.execute_script('window.quodexView.play(true)')
        start = v.state()['point']
        v.wait_for('return window.quodexView.state().t > 4.2')
        s = v.state()
        v.driver.execute_script('window.quodexView.play(false)')
        self.assertNotEqual((s['point']['lat'], s['point']['lon']), (start['lat'], start['lon']))
        self.assertLessEqual(s['point']['t'], s['t'] + 1e-6)
        self.assertLess(s['t'] - s['point']['t'], GPS_INTERVAL_S + 0.1)
        plot = v.driver.find_element(By.ID, 'speed')
        ActionChains(v.driver).move_to_element_with_offset(
            plot, plot.size['width'] * 0.45, 0).click().perform()
        v.wait_for('return window.quodexView.state().t > 200')
        s = v.state()
        self.assertLess(abs(s['t'] - s['point']['t']), GPS_INTERVAL_S + 0.1)
        self.assertNotEqual((s['point']['lat'], s['point']['lon']), (start['lat'], start['lon']))

    def test_5_export_from_the_page(self):
        v = self.viewer
        v.choose_day(SECOND_DAY)
        line = v.driver.find_element(By.ID, 'timeline')
        third = line.size['width'] / 3
        ActionChains(v.driver).move_to_element_with_offset(line, -third, 0).key_down(Keys.SHIFT) \
            .click_and_hold().move_by_offset(third, 0).release().key_up(Keys.SHIFT).perform()
        dragged = v.state()['range']
        self.assertIsNotNone(dragged, 'shift-drag sets a range')
        self.assertGreater(dragged['to'] - dragged['from'], 50)
        body = v.driver.find_element(By.TAG_NAME, 'body')
        v.seek(2.3)
        body.send_keys('i')
        v.seek(6.0)
        body.send_keys('o')
        self.assertAlmostEqual(v.state()['range']['from'], 2.0, places=3)
        button = v.driver.find_element(By.ID, 'export')
        button.click()
        self.assertFalse(button.is_enabled(), 'a second export cannot start while one runs')
        v.wait_for('return document.querySelector("#export-status").dataset.state', timeout=30)
        status = v.driver.find_element(By.ID, 'export-status').text
        self.assertIn('exported', status)
        self.assertTrue(button.is_enabled())
        names = sorted(os.listdir(self.exports))
        self.assertEqual(names, ['clip-20210126-090002-ch1.mkv', 'clip-20210126-090002-ch1.mkv.json',
                                 'clip-20210126-090002-ch2.mkv', 'clip-20210126-090002-ch2.mkv.json',
                                 'clip-20210126-090002.gpx'])
        for name in names:
            if name.endswith('.mkv'):
                frames = subprocess.run(
                    ['ffprobe', '-v', 'error', '-select_streams', 'v', '-count_packets',
                     '-show_entries', 'stream=nb_read_packets', '-of', 'csv=p=0',
                     os.path.join(self.exports, name)],
                    check=True, capture_output=True, text=True).stdout.strip()
                self.assertEqual(frames, '100', name)  # 2.0 s to 6.0 s at 25 frames a second
        first = self.listed_exports()
        self.assertEqual([e['state'] for e in first], ['done'])
        for name in ['clip-20210126-090002-ch1.mkv', 'clip-20210126-090002-ch2.mkv',
                     'clip-20210126-090002.gpx']:
            size = os.path.getsize(os.path.join(self.exports, name))
            self.assertTrue(any(f.startswith(f'{name} (') and f.endswith('B)')
                                for f in first[0]['files']), f'{name} of {size} bytes in {first}')
        self.assertNotIn('.json', ' '.join(first[0]['files']), 'sidecars are not listed')
        v.driver.execute_script('window.quodexView.setRange(8, 9)')
        button.click()
        v.wait_for('return document.querySelectorAll("#exports > li").length === 2 && '
                   '!document.querySelector("#export").disabled', timeout=30)
        second, again = self.listed_exports()
        self.assertEqual(again, first[0])
        self.assertEqual(second['state'], 'done')
        self.assertIn('clip-20210126-090008-ch1.mkv', ' '.join(second['files']))

    def test_5b_a_failed_export_is_listed_with_its_reason(self):
        v = self.viewer
        v.choose_day(SECOND_DAY)
        # Straight to the server: the page offers no range without footage.
        code = v.driver.execute_async_script('''
            const done = arguments[arguments.length - 1];
            const from = window.quodexView.state().originUs + 150e6;
            fetch('/api/v1/settings').then((r) => r.json()).then(({ token }) => fetch(
              '/api/v1/exports', { method: 'POST', headers: {
                'Content-Type': 'application/json', 'X-Quodex-Token': token },
                body: JSON.stringify({ from_us: from, to_us: from + 2e6, channels: [1] }) }))
              .then((r) => done(r.status));''')
        self.assertEqual(code, 202)
        # A page opened later shows the jobs so far, and follows the running one.
        v.driver.get(v.url)
        v.wait_for('return document.querySelector(\'#exports > li[data-state="failed"]\')',
                   timeout=30)
        failed = v.driver.find_element(By.CSS_SELECTOR, '#exports > li:first-child').text
        self.assertIn('failed: quodex: channel 1 recorded nothing', failed)
        self.assertEqual([e['state'] for e in self.listed_exports()], ['failed', 'done', 'done'])
        self.assertFalse(v.driver.find_element(By.ID, 'export').is_enabled(), 'no range yet')

    def listed_exports(self):
        """The page's export list, newest first: each job's state and file lines."""
        return self.viewer.driver.execute_script('''
            return [...document.querySelectorAll('#exports > li')].map((item) => ({
              state: item.dataset.state,
              files: [...item.querySelectorAll('.files li')].map((f) => f.textContent),
            }));''')

    def clock_rate(self, seconds=1.5):
        """Page seconds the clock moves per wall-clock second while playing,
        measured once playback is under way."""
        v = self.viewer
        start = v.state()['t']
        v.wait_for(f'return window.quodexView.state().t > {start + 0.3}', timeout=10)
        return v.driver.execute_async_script(f'''
            const done = arguments[arguments.length - 1];
            const t0 = window.quodexView.state().t;
            const w0 = performance.now();
            setTimeout(() => done((window.quodexView.state().t - t0)
                / ((performance.now() - w0) / 1000)), {seconds * 1000});''')

    def test_6a_playback_speed_moves_every_channel(self):
        v = self.viewer
        v.choose_day('2021-01-25')  # 40 s of footage a channel without a gap
        try:
            v.seek(2.0)
            v.driver.execute_script('window.quodexView.play(true)')
            normal = self.clock_rate()
            v.driver.execute_script('window.quodexView.play(false)')
            v.seek(5.0)
            v.driver.find_element(By.CSS_SELECTOR, '#rate option[value="4"]').click()
            v.driver.execute_script('window.quodexView.play(true)')
            fast = self.clock_rate()
            s = v.state()
            v.driver.execute_script('window.quodexView.play(false)')
            self.measured['speed_4x_over_1x'] = round(fast / normal, 2)
            self.assertEqual(s['rate'], 4)
            self.assertGreater(fast / normal, 2.5)
            self.assertLess(fast / normal, 6)
            for channel in s['channels']:
                self.assertEqual(channel['playbackRate'], 4)
                self.assertLess(abs(channel['currentTime'] - s['t']), 0.6)
        finally:
            v.driver.execute_script('window.quodexView.setRate(1)')

    def test_6b_frame_steps_move_every_channel_one_frame(self):
        v = self.viewer
        v.choose_day('2021-01-25')
        v.seek(10.0)
        frame_s = v.driver.execute_async_script('''
            const done = arguments[arguments.length - 1];
            const s = window.quodexView.state();
            fetch('/api/v1/fragments?day=2021-01-25').then((r) => r.json()).then((day) => {
              const f = day.fragments.find((g) => g.channel === s.channels[0].channel
                && g.start_us - s.originUs <= 10e6 && 10e6 < g.end_us - s.originUs);
              return fetch(`/api/v1/keyframes?frag=${encodeURIComponent(f.id)}&ch=${f.channel}`);
            }).then((r) => r.json()).then((answer) => done(answer.frame_us / 1e6));''')
        self.assertGreater(frame_s, 0)
        for button, expected in [('frame-forward', 10.0 + frame_s), ('frame-back', 10.0),
                                 ('frame-back', 10.0 - frame_s), ('frame-forward', 10.0)]:
            v.driver.find_element(By.ID, button).click()
            self.assertAlmostEqual(v.state()['t'], expected, places=6, msg=button)
            v.wait_for(f'''return window.quodexView.state().channels.every((c) => c.paused &&
                !c.seeking && c.readyState >= 2 && Math.abs(c.currentTime - {expected}) < 0.005);''')
        v.driver.execute_script('window.quodexView.play(true)')
        v.wait_for('return window.quodexView.state().t > 10.2')
        v.driver.find_element(By.ID, 'frame-forward').click()
        self.assertFalse(v.state()['playing'], 'a frame step pauses')

    def test_6_damage_is_marked(self):
        damaged = os.path.join(WORK, 'damaged')
        subprocess.run([DAMAGED_TOOL, damaged], check=True, capture_output=True)
        viewer = Viewer(os.path.join(damaged, 'past-the-fragment'), self.exports)
        try:
            # Its only fragment has no frame to show: the day is chosen, not played.
            viewer.wait_for('return window.quodexView.state().damage !== null',
                            action="document.querySelector('#day-list button').click()")
            self.assertGreater(len(viewer.state()['damage']), 0)
            self.assertIn('damaged', viewer.driver.find_element(By.ID, 'damage').text)
        finally:
            viewer.close()

    def test_7_console_is_clean_and_screenshot(self):
        v = self.viewer
        v.choose_day(SECOND_DAY)
        v.seek(301.8)
        time.sleep(0.3)
        v.driver.save_screenshot(os.path.join(WORK, 'view.png'))
        self.assertEqual(v.severe_console_entries(), [])


if __name__ == '__main__':
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
