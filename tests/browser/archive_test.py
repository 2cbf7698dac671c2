#!/usr/bin/python3
"""The viewer over an archive in headless Chromium: the archive's vehicles and
their days, a day of a card played, the vehicles near a place clicked on the
map (the same passes as 'quodex find --near'), a pass opening its card at its
time, and the new endpoints' refusals.

    archive_test.py QUODEX STORE FLEET_STORES_TOOL WORK
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse

# Skipped as view_test.py is, where the browser is missing.
if __name__ == '__main__' and not os.path.exists('/usr/bin/chromium'):
    print('SKIP: no /usr/bin/chromium for the browser tests', file=sys.stderr)
    sys.exit(77)

from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

import view_test  # noqa: E402 (the viewer's server and browser, started and waited for)

QUODEX, STORE, FLEET_TOOL, WORK = sys.argv[1:5] if len(sys.argv) >= 5 else [''] * 4
view_test.QUODEX = QUODEX
ENV = view_test.ENV
ZONE = 'Europe/Berlin'  # the fleet generator's recorders'


def quodex(*args):
    return subprocess.run([QUODEX, *args], env=ENV, check=True, capture_output=True,
                          text=True).stdout


class ArchiveViewer(view_test.Viewer):
    """quodex view --archive and a headless browser on its page."""

    def __init__(self, archive):
        super().__init__(None, os.path.join(WORK, 'exports'), ['--archive', archive],
                         'return document.querySelectorAll("#vehicle-list button").length > 0')
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)['token'][0]

    def wait_for_card(self, vehicle, day, timeout=20.0):
        """After a click that opens a card: waits for the page opened anew on
        it, polling from here, as the click's page goes away meanwhile."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                s = self.driver.execute_script(
                    'return window.quodexView ? window.quodexView.state() : null')
            except WebDriverException as error:
                s = {'error': str(error)[:300]}
            if s and 'error' not in s and s['archive'] and s['archive']['card'] and \
                    s['archive']['card']['vehicle'] == vehicle and s['day'] and \
                    s['day']['day'] == day:
                return
            time.sleep(0.1)
        raise AssertionError(f'{vehicle} {day} not opened: {self.driver.current_url} {s}')

    def request(self, method, path, body=None, cookie=True, token=True):
        """One request as a client other than the page would send it."""
        headers = {'Host': f'{self.host}:{self.port}'}
        if cookie:
            headers['Cookie'] = f'quodex_view_{self.port}={self.token}'
        if method == 'POST':
            headers['Content-Type'] = 'application/json'
            headers['Origin'] = f'http://{self.host}:{self.port}'
            if token:
                headers['X-Quodex-Token'] = self.token
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        connection.request(method, path, body=None if body is None else json.dumps(body),
                           headers=headers)
        answer = connection.getresponse()
        text = answer.read().decode()
        connection.close()
        return answer.status, text


class ArchiveViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(os.path.join(WORK, 'exports'))
        fleet = os.path.join(WORK, 'fleet')
        # Two vehicles whose routes cross, a few minutes of a day each.
        subprocess.run([FLEET_TOOL, 'fleet', fleet, '2', '1', '0.2', '7'], check=True,
                       capture_output=True)
        with open(os.path.join(fleet, 'manifest.json'), encoding='utf-8') as manifest:
            cls.crossing = json.load(manifest)['crossings'][0]
        cls.archive = os.path.join(WORK, 'archive')
        cards = [(os.path.join(fleet, v, 'card-1'), v) for v in ['V001', 'V002']]
        for card, vehicle in cards + [(STORE, 'VAN-1')]:
            quodex('--zone', ZONE, 'ingest', card, '--archive', cls.archive, '--vehicle', vehicle,
                   '--progress', 'none')
        cls.viewer = ArchiveViewer(cls.archive)

    @classmethod
    def tearDownClass(cls):
        cls.viewer.close()

    def click(self, selector):
        self.viewer.driver.find_element(By.CSS_SELECTOR, selector).click()

    def test_1_vehicles_and_their_days(self):
        v = self.viewer
        listed = [b.get_attribute('data-vehicle')
                  for b in v.driver.find_elements(By.CSS_SELECTOR, '#vehicle-list button')]
        self.assertEqual(listed, ['V001', 'V002', 'VAN-1'])
        self.click('#vehicle-list button[data-vehicle="VAN-1"]')
        days = [d['day'] for d in json.loads(quodex('--zone', ZONE, 'days', STORE,
                                                    '--json'))['days']]
        v.wait_for(f'return document.querySelectorAll("#vehicle-days button").length === '
                   f'{len(days)}')
        shown = [b.get_attribute('data-day')
                 for b in v.driver.find_elements(By.CSS_SELECTOR, '#vehicle-days button')]
        self.assertEqual(shown, days)

    def test_2_a_day_plays(self):
        v = self.viewer
        self.click('#vehicle-list button[data-vehicle="VAN-1"]')
        v.wait_for('return document.querySelector(\'#vehicle-days button[data-day="2021-01-26"]\')')
        self.click('#vehicle-days button[data-day="2021-01-26"]')
        v.wait_for_card('VAN-1', '2021-01-26')
        # The card view as for one card: its days, and a frame in every channel.
        v.wait_for('''const s = window.quodexView.state();
            return s.channels.length > 0 && s.channels.every((c) => c.readyState >= 2
                && c.width > 0);''', 20)
        card_days = [b.get_attribute('data-day')
                     for b in v.driver.find_elements(By.CSS_SELECTOR, '#day-list button')]
        self.assertEqual(card_days, ['2021-01-25', '2021-01-26'])
        self.assertEqual(v.state()['day']['channels'], [1, 2])

    def test_3_near_a_place_and_open_a_pass(self):
        v = self.viewer
        c = self.crossing
        v.wait_for('return window.quodexView.state().day')
        for field, value in [('near-from', c['from']), ('near-to', c['to']),
                             ('near-within', str(c['within_m']))]:
            element = v.driver.find_element(By.ID, field)
            element.clear()
            element.send_keys(value)
        v.driver.execute_script(f'window.quodexView.centerMap({c["lat"]}, {c["lon"]}, 18)')
        ActionChains(v.driver).move_to_element(v.driver.find_element(By.ID, 'map')).click() \
            .perform()
        v.wait_for('const a = window.quodexView.state().archive; '
                   'return a.matches.length > 0 && a.near')
        near = v.state()['archive']['near']
        self.assertLess(abs(near['latitude'] - c['lat']) + abs(near['longitude'] - c['lon']),
                        1e-4, 'the search is at the place clicked')
        found = json.loads(quodex('find', '--archive', self.archive, '--near',
                                  f'{near["latitude"]},{near["longitude"]}', '--within',
                                  f'{c["within_m"]}m', '--from', c['from'], '--to', c['to'],
                                  '--json'))['matches']
        self.assertEqual({m['vehicle'] for m in found}, {'V001', 'V002'})
        key = ('vehicle', 'card', 'channel', 'from', 'to')
        listed = [{k: b.get_attribute(f'data-{k}') for k in key}
                  for b in v.driver.find_elements(By.CSS_SELECTOR, '#near-list button')]
        self.assertEqual(listed, [{k: str(m[k]) for k in key} for m in found])
        # A pass opens its vehicle's card at the time it was there.
        second = next(m for m in found if m['vehicle'] == 'V002')
        self.click(f'#near-list button[data-vehicle="V002"][data-channel="{second["channel"]}"]')
        v.wait_for_card('V002', '2021-03-01')
        # 06:02:11Z on the recorder's clock in Berlin.
        v.wait_for('return document.querySelector("#clock").textContent.includes("07:02:11")')
        # The search is kept across the card's page, with the same passes.
        v.wait_for('return window.quodexView.state().archive.matches.length === '
                   f'{len(found)}')

    def test_4_the_new_endpoints_are_strict(self):
        v = self.viewer
        window = 'from=1614578400&to=1614579000'
        for query, status in [
                (f'lat=52.52&lon=13.405&within_m=40&{window}', 200),
                (f'lat=abc&lon=13.405&within_m=40&{window}', 400),
                (f'lat=5e1&lon=13.405&within_m=40&{window}', 400),
                (f'lat=+52.5&lon=13.405&within_m=40&{window}', 400),
                (f'lat=90.5&lon=13.405&within_m=40&{window}', 400),
                (f'lat=52.52&lon=-180.01&within_m=40&{window}', 400),
                (f'lat=52.52&lon=nan&within_m=40&{window}', 400),
                (f'lat=52.52&lon=13.405&within_m=0&{window}', 400),
                (f'lat=52.52&lon=13.405&within_m=-5&{window}', 400),
                ('lat=52.52&lon=13.405&within_m=40&from=1614579000&to=1614578400', 400),
                ('lat=52.52&lon=13.405&within_m=40&from=0&to=99999999999', 400),
                (f'lat=52.52&lat=52.52&lon=13.405&within_m=40&{window}', 400),
                (f'lon=13.405&within_m=40&{window}', 400)]:
            got, text = v.request('GET', f'/api/v1/near?{query}')
            self.assertEqual(got, status, f'{query}: {text}')
        for path, status in [('/api/v1/archive/days?vehicle=V001', 200),
                             ('/api/v1/archive/days?vehicle=NOPE', 404),
                             ('/api/v1/archive/days?vehicle=..%2FV001', 404),
                             ('/api/v1/archive/days', 400)]:
            self.assertEqual(v.request('GET', path)[0], status, path)
        for body, status in [({'card': '0123456789abcdef'}, 404),
                             ({'card': '../../etc'}, 400),
                             ({'card': os.path.join(self.archive, 'vehicles')}, 400),
                             ({'card': 'ABCDEF0123456789'}, 400),
                             ({'card': 7}, 400),
                             ({'card': '0123456789abcdef', 'path': '/'}, 400)]:
            got, text = v.request('POST', '/api/v1/archive/open', body)
            self.assertEqual(got, status, f'{body}: {text}')
        for method, path in [('GET', f'/api/v1/near?lat=52.52&lon=13.405&within_m=40&{window}'),
                             ('GET', '/api/v1/archive/vehicles'),
                             ('GET', '/api/v1/days'),
                             ('POST', '/api/v1/archive/open')]:
            body = {'card': '0123456789abcdef'} if method == 'POST' else None
            self.assertEqual(v.request(method, path, body, cookie=False)[0], 403, path)
        self.assertEqual(v.request('POST', '/api/v1/archive/open', {'card': '0123456789abcdef'},
                                   token=False)[0], 403)
        # A card or an archive, one of the two.
        for args in [['view', STORE, '--archive', self.archive], ['view'], ['view', '--db', 'x', STORE]]:
            done = subprocess.run([QUODEX, *args], env=ENV, capture_output=True, text=True)
            self.assertEqual(done.returncode, 2, f'{args}: {done.stderr}')

    def test_5_no_console_errors(self):
        # Asking for the settings while the server starts again for another
        # card is refused by the network: that is the wait, not a fault.
        severe = [e['message'] for e in self.viewer.driver.get_log('browser')
                  if e['level'] == 'SEVERE' and not (
                      '/api/v1/settings' in e['message'] and 'net::ERR_' in e['message'])]
        self.assertEqual(severe, [])


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
