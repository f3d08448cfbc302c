#!/usr/bin/env python3
"""The browser interface in headless Chromium against the real server.

A temporary home with a share of generated MP3 files (tagged albums with and without pictures,
untagged files, tags holding markup, a folder of 2,000 files) and a second share only one user
may use; users: an administrator, a plain user, a browse-only user and a user no share admits.
Run by CTest:  browser_test.py ZUNACAST MAKE_LIBRARY SCREENSHOT_DIR
"""
import copy
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import xml.etree.ElementTree as ET

from selenium.common.exceptions import (ElementClickInterceptedException, NoAlertPresentException, StaleElementReferenceException,
                                        TimeoutException, WebDriverException)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Browser  # noqa: E402

ZUNACAST = MAKE_LIBRARY = SCREENSHOTS = None
WAIT = 20  # seconds; every wait is bounded by this
PASSWORDS = {'alice': 'alice-secret', 'bob': 'bob-secret', 'carol': 'carol-secret', 'eve': 'eve-secret'}
DESKTOP = (1280, 800)
PHONE = (390, 844)


def read_config(path):
    """The elements of a configuration file (users.xml holds <users> and <groups> side by side)."""
    with open(path, encoding='iso-8859-1') as f:
        text = re.sub(r'^<\?xml[^>]*\?>', '', f.read().strip())
    return ET.fromstring('<file>' + text + '</file>')


def write_config(path, root):
    with open(path, 'w', encoding='iso-8859-1') as f:
        f.write('<?xml version="1.0" encoding="iso-8859-1" standalone="yes" ?>\n')
        for element in root:
            f.write(ET.tostring(element, encoding='unicode') + '\n')


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Server:
    """The real server on a loopback port over a temporary home."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='zuna-ui-')
        self.home = os.path.join(self.dir, 'home')
        music, private = os.path.join(self.dir, 'music'), os.path.join(self.dir, 'private')
        subprocess.run([MAKE_LIBRARY, music, private], check=True, stdout=subprocess.DEVNULL, timeout=300)
        for name in PASSWORDS:
            args = [ZUNACAST, '--home', self.home, '--add-user', name] + (['--admin'] if name == 'alice' else [])
            subprocess.run(args, input=PASSWORDS[name] + '\n', text=True, check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
        subprocess.run([ZUNACAST, '--home', self.home, '--add-share', 'Music', music, '--everyone'],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        subprocess.run([ZUNACAST, '--home', self.home, '--add-share', 'Private', private],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.guids = self._edit_users()
        self._edit_shares()
        self._add_prefixed_site()
        self.port = free_port()
        with open(os.path.join(self.home, 'conf', 'server.xml'), 'w') as f:
            f.write('<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress>'
                    f'<serverPort>{self.port}</serverPort></connector>'
                    '<sessionManager><maxSessions>100</maxSessions><sessionTimeout>900000</sessionTimeout>'
                    '</sessionManager></httpServer></server>')
        self.out_path = os.path.join(self.dir, 'server.out')
        self.out = open(self.out_path, 'w')
        self.process = subprocess.Popen([ZUNACAST, '--headless', '--home', self.home],
                                        stdout=self.out, stderr=subprocess.STDOUT, cwd=self.dir)
        try:
            self._wait_until_ready()
        except BaseException:
            self.stop()  # tearDownModule does not run when setUpModule fails
            raise
        self.base = f'http://127.0.0.1:{self.port}'

    def _edit_users(self):
        path = os.path.join(self.home, 'conf', 'users.xml')
        root = read_config(path)
        guids = {}
        for user in root.iter('user'):
            name = user.findtext('name')
            guids[name] = user.findtext('guid')
            if name == 'carol':
                user.find('browser').text = 'true'
        write_config(path, root)
        return guids

    def _edit_shares(self):
        path = os.path.join(self.home, 'conf', 'shares.xml')
        root = read_config(path)

        def rule(user_guid, allowed):
            element = ET.Element('permission')
            for name, text in (('userGuid', user_guid), ('groupGuid', ''), ('remoteAddress', ''),
                               ('allowed', 'true' if allowed else 'false')):
                ET.SubElement(element, name).text = text
            return element

        for share in root.iter('share'):
            permissions = share.find('permissions')
            if share.findtext('name') == 'Music':
                permissions.append(rule(self.guids['eve'], False))  # eve may use no share at all
            else:
                permissions.append(rule(self.guids['alice'], True))  # Private: alice only
        write_config(path, root)

    def _add_prefixed_site(self):
        """The same pages once more as a site below /radio, as a site of one's own would reuse them."""
        path = os.path.join(self.home, 'conf', 'sites.xml')
        root = read_config(path)
        sites = root if root.tag == 'sites' else root.find('sites')
        radio = copy.deepcopy(sites.find('site'))
        radio.find('name').text = 'Radio'
        radio.find('path').text = '/radio'
        logger = radio.find('accessLogger')
        if logger is not None:
            radio.remove(logger)
        sites.append(radio)
        write_config(path, root)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def server_log(self):
        text = ''
        for path in sorted(glob.glob(os.path.join(self.home, 'logs', 'server-*.log'))):
            with open(path, errors='replace') as f:
                text += f.read()
        return text

    def _wait_until_ready(self):
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            text = self.server_log()
            if "Indexing of 'Music' completed" in text and "Indexing of 'Private' completed" in text:
                try:
                    socket.create_connection(('127.0.0.1', self.port), timeout=2).close()
                    return
                except OSError:
                    pass
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        raise RuntimeError('the server did not get ready:\n' + self.output() + self.server_log())

    def access_log(self):
        text = ''
        for path in sorted(glob.glob(os.path.join(self.home, 'logs', 'access-*.log'))):
            with open(path, errors='replace') as f:
                text += f.read()
        return text

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


server = None


def strip_id3(data):
    """An MP3 file's bytes without its leading ID3v2 tag."""
    if data[:3] != b'ID3':
        return data
    size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
    return data[10 + size:]


def id3(frames):
    """An ID3v2.3 tag of text frames (ISO-8859-1 texts)."""
    body = b''
    for name, text in frames.items():
        value = b'\x00' + text.encode('latin-1')
        body += name.encode() + len(value).to_bytes(4, 'big') + b'\x00\x00' + value
    size = len(body)
    syncsafe = bytes([(size >> 21) & 0x7f, (size >> 14) & 0x7f, (size >> 7) & 0x7f, size & 0x7f])
    return b'ID3\x03\x00\x00' + syncsafe + body


def setUpModule():
    global server
    server = Server()


def tearDownModule():
    if server:
        server.stop()


class UiCase(unittest.TestCase):
    """Helpers shared by the cases: browsers, log-on, bounded waits, screenshots."""

    def setUp(self):
        self.browsers = []

    def tearDown(self):
        problems = []
        for browser in self.browsers:
            try:
                # A script error or a blocked script or style is a fault even when the page looks right.
                problems += [entry['message'] for entry in browser.driver.get_log('browser')
                             if 'Uncaught' in entry['message'] or 'Content Security Policy' in entry['message']]
            finally:
                browser.quit()
        self.assertEqual(problems, [])

    def browser(self, size=DESKTOP):
        browser = Browser(width=size[0], height=size[1])
        self.browsers.append(browser)
        return browser.driver

    def wait(self, driver, condition, message, timeout=WAIT):
        try:
            # Views re-render as data arrives: an element found a moment ago may be gone.
            return WebDriverWait(driver, timeout, ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda d: condition(d))
        except TimeoutException:
            self.fail(f'{message} (url {driver.current_url})')

    def find(self, driver, css, text=None):
        """The first visible element matching `css` (and holding `text`), waited for."""
        def look(d):
            for element in d.find_elements(By.CSS_SELECTOR, css):
                if element.is_displayed() and (text is None or text in element.text):
                    return element
            return None
        return self.wait(driver, look, f'no element {css!r} with text {text!r}')

    def log_on(self, driver, name, fragment='#/home', password=None):
        driver.get(f'{server.base}/{fragment}')
        self.wait(driver, lambda d: '/logon.zuna' in d.current_url, 'not sent to the log-on page')
        self.find(driver, 'input[name="auth_username"]').send_keys(name)
        field = self.find(driver, 'input[name="auth_password"]')
        field.send_keys(password or PASSWORDS[name])
        field.submit()
        if password is None:
            self.wait(driver, lambda d: d.execute_script('return document.body.dataset.user') == name,
                      f'{name} is not logged on')

    def go(self, driver, fragment):
        driver.execute_script('location.hash = arguments[0]', fragment)

    def click(self, driver, css, text=None):
        def attempt(d):
            element = self.find(d, css, text)
            try:
                element.click()
            except ElementClickInterceptedException:
                d.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
                return False
            return True
        self.wait(driver, attempt, f'cannot click {css!r} with text {text!r}')

    def click_link(self, driver, text, css='main a'):
        self.click(driver, css, text)

    def heading(self, driver):
        return self.find(driver, 'main h1').text

    def screenshot(self, driver, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.assertTrue(driver.save_screenshot(os.path.join(SCREENSHOTS, name + '.png')))

    def audio_state(self, driver):
        return driver.execute_script("""
            const a = document.querySelector('audio[data-active]');
            return a ? {time: a.currentTime, paused: a.paused, hash: a.dataset.hash, src: a.getAttribute('src')} : null;""")

    def fetch_status(self, driver, url):
        return driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0], {credentials: 'same-origin', headers: {Range: 'bytes=0-99'}})
              .then(r => done(r.status), e => done(String(e)));""", url)

    def fetch_json(self, driver, url):
        return driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0], {credentials: 'same-origin'}).then(r => r.json()).then(done, e => done(String(e)));""", url)


class LogOnAndBrowse(UiCase):
    def test_log_on_fails_once_then_succeeds_and_keeps_the_view(self):
        driver = self.browser()
        self.log_on(driver, 'alice', fragment='#/artists', password='wrong password')
        self.wait(driver, lambda d: 'error' in d.current_url, 'a failed log-on does not come back with the error')
        self.assertIn('The user name or password is wrong.', self.find(driver, 'body').text)
        self.find(driver, 'input[name="auth_username"]').clear()
        self.log_on(driver, 'alice', fragment='#/artists')
        self.assertEqual(self.heading(driver), 'Artists')  # the bookmarked view survived the log-on

    def test_folders_open_and_the_back_button_returns(self):
        driver = self.browser()
        self.log_on(driver, 'alice')
        self.click_link(driver, 'Music', 'main .share a')
        self.wait(driver, lambda d: self.heading(d) == 'Music', 'the share does not open')
        self.click_link(driver, 'Aurora Lane')
        self.wait(driver, lambda d: self.heading(d) == 'Aurora Lane', 'the folder does not open')
        self.click_link(driver, 'Night Trains')
        self.wait(driver, lambda d: self.heading(d) == 'Night Trains', 'the sub-folder does not open')
        rows = [row.text for row in driver.find_elements(By.CSS_SELECTOR, 'main .row.track .title')]
        self.assertEqual(rows, ['Departure', 'Signal Box', 'Sleeper Car', 'Arrival'])
        crumbs = [a.text for a in driver.find_elements(By.CSS_SELECTOR, 'main .crumbs a')]
        self.assertEqual(crumbs, ['Music', 'Aurora Lane', 'Night Trains'])
        driver.back()
        self.wait(driver, lambda d: self.heading(d) == 'Aurora Lane', 'back does not return to the folder')
        driver.back()
        self.wait(driver, lambda d: self.heading(d) == 'Music', 'back does not return to the share')
        driver.forward()
        self.wait(driver, lambda d: self.heading(d) == 'Aurora Lane', 'forward does not work')
        url = driver.current_url
        driver.refresh()  # every view has its own URL
        self.wait(driver, lambda d: self.heading(d) == 'Aurora Lane', 'a view does not survive a reload')
        self.assertEqual(driver.current_url, url)

    def test_search_shows_results_while_typing_and_opens_hits(self):
        driver = self.browser()
        self.log_on(driver, 'alice')
        box = self.find(driver, '#search-box')
        box.send_keys('harb')
        self.find(driver, 'main h1', 'Results for “harb”')
        self.click(driver, 'main .results.albums .card a', 'Harbour Lights')
        self.wait(driver, lambda d: self.heading(d) == 'Harbour Lights', 'the album hit does not open')
        self.assertEqual([e.text for e in driver.find_elements(By.CSS_SELECTOR, 'main .row.track .title')], ['Low Tide', 'Beacon'])
        driver.back()
        self.wait(driver, lambda d: self.heading(d) == 'Results for “harb”', 'back does not return to the results')
        box = self.find(driver, '#search-box')
        box.clear()
        box.send_keys('ferry')
        # Tracks are found by their album too, so the previous results had folder links of their own.
        self.find(driver, 'main h1', 'Results for “ferry”')
        self.click(driver, 'main .results.tracks a.folder-link')
        self.wait(driver, lambda d: self.heading(d) == 'Field Recordings', 'the folder of a track hit does not open')

    def test_albums_by_album_artist_with_discs_formats_and_compilations(self):
        driver = self.browser()
        self.log_on(driver, 'alice', fragment='#/albums')
        self.click(driver, 'main .cards .card a', 'Two Rooms')
        self.wait(driver, lambda d: self.heading(d) == 'Two Rooms', 'the album does not open')
        self.assertEqual([e.text for e in driver.find_elements(By.CSS_SELECTOR, 'main .disc-title')], ['Disc 1', 'Disc 2'])
        self.assertEqual([e.text for e in driver.find_elements(By.CSS_SELECTOR, 'main .disc .row.track .title')],
                         ['First Room', 'Hallway', 'Second Room'])
        self.assertEqual({e.text for e in driver.find_elements(By.CSS_SELECTOR, 'main .row .quality')}, {'FLAC 24/96'})
        self.wait(driver, lambda d: d.execute_script(
            "return [...document.images].every(i => i.complete && i.naturalWidth > 0)"), 'pictures do not load')
        self.screenshot(driver, 'album-discs')
        # A compilation is one album under Various Artists; its tracks keep their artists.
        self.go(driver, '#/artists')
        self.click_link(driver, 'Various Artists')
        self.wait(driver, lambda d: self.heading(d) == 'Various Artists', 'the artist does not open')
        self.click(driver, 'main .cards .card a', 'Summer Mix')
        self.wait(driver, lambda d: self.heading(d) == 'Summer Mix', 'the compilation does not open')
        self.assertEqual(driver.execute_script(
            "return [...document.querySelectorAll('main .row.track .meta')].map(m => m.firstChild.textContent)"),
            ['Zoë Keating', 'Sigur Rós'])
        self.screenshot(driver, 'album-compilation')
        # An artist of one of its tracks lists it under "Appears on"; search ignores accents.
        box = self.find(driver, '#search-box')
        box.send_keys('sigur ros')
        self.find(driver, 'main h1', 'Results for “sigur ros”')
        self.click(driver, 'main .results.artists a', 'Sigur Rós')
        self.wait(driver, lambda d: self.heading(d) == 'Sigur Rós', 'the artist does not open')
        self.find(driver, 'main .appears .card', 'Summer Mix')
        self.screenshot(driver, 'artist-appears-on')

    def test_an_open_artist_view_follows_albums_copied_in_and_deleted(self):
        driver = self.browser()
        self.log_on(driver, 'alice', fragment='#/artists')
        self.click_link(driver, 'Zoe Marchetti')
        self.wait(driver, lambda d: self.heading(d) == 'Zoe Marchetti', 'the artist does not open')
        self.find(driver, 'main .cards .card', 'Paper Boats')
        driver.execute_script('window.notReloaded = true')
        music = os.path.join(server.dir, 'music')
        folder = os.path.join(music, 'Zoe Marchetti', 'Fresh Water')
        os.makedirs(folder)
        with open(os.path.join(music, 'Zoe Marchetti', 'Paper Boats', '01 Paper Boats.mp3'), 'rb') as f:
            audio = strip_id3(f.read())
        with open(os.path.join(folder, '01 Spring.mp3'), 'wb') as f:
            f.write(id3({'TIT2': 'Spring', 'TPE1': 'Zoe Marchetti', 'TALB': 'Fresh Water', 'TRCK': '1'}) + audio)
        self.find(driver, 'main .cards .card', 'Fresh Water')
        self.assertTrue(driver.execute_script('return window.notReloaded === true'), 'the page was loaded again')
        shutil.rmtree(folder)
        self.wait(driver, lambda d: not [c for c in d.find_elements(By.CSS_SELECTOR, 'main .cards .card') if 'Fresh Water' in c.text],
                  'the deleted album stays')
        self.find(driver, 'main .cards .card', 'Paper Boats')

    def test_keyboard_reaches_the_controls_with_a_visible_focus(self):
        driver = self.browser()
        self.log_on(driver, 'alice', fragment='#/album/Aurora%20Lane/Night%20Trains')
        self.wait(driver, lambda d: self.heading(d) == 'Night Trains', 'the album does not open')
        focused = lambda d: d.execute_script("""
            const e = document.activeElement, style = getComputedStyle(e), box = e.getBoundingClientRect();
            return {tag: e.tagName, label: e.getAttribute('aria-label') || e.textContent.trim(),
                    outline: style.outlineStyle, width: parseFloat(style.outlineWidth), top: box.top};""")
        body = driver.find_element(By.TAG_NAME, 'body')
        driver.execute_script('document.activeElement.blur()')
        body.send_keys(Keys.TAB)
        skip = focused(driver)
        self.assertEqual(skip['label'], 'Skip to content')
        self.assertGreaterEqual(skip['top'], 0)  # shown when focused
        driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(driver, lambda d: d.execute_script("return document.activeElement.id") == 'main', 'skip link')
        labels = []
        for _ in range(12):
            driver.switch_to.active_element.send_keys(Keys.TAB)
            state = focused(driver)
            self.assertNotEqual(state['outline'], 'none', state)
            self.assertGreater(state['width'], 0, state)
            labels.append(state['label'])
        self.assertIn('Play Departure', labels)
        self.assertIn('Play album', labels)

    def test_big_folder_arrives_in_pages(self):
        driver = self.browser()
        self.log_on(driver, 'alice')
        self.go(driver, '#/folder/1/0')
        self.click_link(driver, 'Big Folder')
        self.wait(driver, lambda d: self.heading(d) == 'Big Folder', 'the big folder does not open')
        self.wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, 'main .row.track')) >= 100, 'no first page')
        first = len(driver.find_elements(By.CSS_SELECTOR, 'main .row.track'))
        self.assertLess(first, 2000)
        self.assertIn('of 2,000', self.find(driver, 'main .pager').text)
        driver.execute_script("document.querySelector('main .pager').scrollIntoView()")
        self.wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, 'main .row.track')) > first,
                  'scrolling to the end does not load the next page')
        shown = len(driver.find_elements(By.CSS_SELECTOR, 'main .row.track'))
        self.assertLess(shown, 2000)
        limits = driver.execute_script("""
            return performance.getEntriesByType('resource').map(e => e.name)
              .filter(n => n.includes('/api/folder.zuna'))
              .map(n => Number(new URL(n).searchParams.get('limit') || 100));""")
        self.assertTrue(limits and max(limits) <= 500, limits)


class Player(UiCase):
    def test_album_plays_on_while_browsing_and_the_queue_moves_on(self):
        driver = self.browser()
        self.log_on(driver, 'alice')
        self.click(driver, '.sidebar a', 'Artists')
        self.click_link(driver, 'Aurora Lane')
        self.wait(driver, lambda d: self.heading(d) == 'Aurora Lane', 'the artist does not open')
        self.click_link(driver, 'Night Trains', 'main .card a')
        self.wait(driver, lambda d: self.heading(d) == 'Night Trains', 'the album does not open')
        self.assertIn('2019', self.find(driver, 'main .sub').text)
        self.click(driver, 'main .row.track .play-button')

        self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 1.0, 'the time does not advance')
        state = self.audio_state(driver)
        self.assertFalse(state['paused'])
        self.assertEqual(self.find(driver, '#player-title').text, 'Departure')
        self.assertEqual(driver.execute_script('return navigator.mediaSession.metadata.title'), 'Departure')
        self.wait(driver, lambda d: re.search(r' GET /share/' + state['hash'] + r' play 206\r?$', server.access_log(), re.M),
                  'the server answered no range request for the stream')

        # Three views later it still plays the same track.
        for nav in ('Genres', 'Years', 'Home'):
            self.click(driver, '.sidebar a', nav)
            self.wait(driver, lambda d: self.heading(d) not in ('Night Trains',), f'{nav} does not open')
        self.click_link(driver, 'Music', 'main .share a')
        self.wait(driver, lambda d: self.heading(d) == 'Music', 'the share does not open')
        later = self.wait(driver, lambda d: (s := self.audio_state(d)) and s['time'] > state['time'] + 0.5 and s,
                          'the player stopped while browsing')
        self.assertFalse(later['paused'])
        self.assertEqual(later['hash'], state['hash'])

        # The next track of the album is fetched ahead by the second audio element.
        self.wait(driver, lambda d: d.execute_script("""
            const spare = document.querySelector('audio:not([data-active])');
            return spare && spare.getAttribute('src') && spare.readyState >= 1;"""), 'the next track is not fetched ahead')

        # Add a track of another album, skip to the next track.
        self.go(driver, '#/album/Zoe%20Marchetti/Paper%20Boats')
        self.wait(driver, lambda d: self.heading(d) == 'Paper Boats', 'the album does not open')
        self.click(driver, 'main .row.track .queue-button')
        self.wait(driver, lambda d: self.find(d, '#queue-count').text == '5', 'the queue did not grow to 5')
        self.click(driver, '#btn-next')
        self.wait(driver, lambda d: self.find(d, '#player-title').text == 'Signal Box', 'next does not skip')
        self.wait(driver, lambda d: (s := self.audio_state(d)) and not s['paused'] and s['time'] > 0.2,
                  'the next track does not play')

        # Space pauses (outside fields), and the queue survives a reload.
        driver.find_element(By.TAG_NAME, 'main').send_keys(Keys.SPACE)
        self.wait(driver, lambda d: self.audio_state(d)['paused'], 'space does not pause')
        driver.refresh()
        self.wait(driver, lambda d: self.find(d, '#player-title').text == 'Signal Box', 'the queue is lost on reload')
        self.assertEqual(self.find(driver, '#queue-count').text, '5')

        # The queue view: reorder, remove, clear.
        self.click(driver, '.sidebar a', 'Queue')
        self.wait(driver, lambda d: self.heading(d) == 'Queue', 'the queue does not open')
        titles = lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR, 'main .queue-list .title')]
        self.assertEqual(titles(driver), ['Departure', 'Signal Box', 'Sleeper Car', 'Arrival', 'Paper Boats'])
        self.click(driver, 'main button[aria-label="Move Paper Boats up"]')
        self.wait(driver, lambda d: titles(d)[3] == 'Paper Boats', 'move up does not reorder')
        self.click(driver, 'main button[aria-label="Remove Departure from the queue"]')
        self.wait(driver, lambda d: titles(d) == ['Signal Box', 'Sleeper Car', 'Paper Boats', 'Arrival'], 'remove does not work')
        self.assertEqual(self.find(driver, '#player-title').text, 'Signal Box')
        self.click(driver, '#clear-queue')
        self.wait(driver, lambda d: self.find(d, '#queue-count').text == '0', 'clear does not empty the queue')

    def test_repeat_one_replays_the_track_and_shuffle_moves_elsewhere(self):
        driver = self.browser()
        self.log_on(driver, 'alice', fragment='#/album/Cellar%20Quartet/Autumn%20Sketches')
        self.wait(driver, lambda d: self.heading(d) == 'Autumn Sketches', 'the album does not open')
        self.click(driver, 'main .play-all')
        self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 0.2, 'nothing plays')
        first = self.audio_state(driver)['hash']
        self.click(driver, '#btn-repeat')
        self.click(driver, '#btn-repeat')
        self.assertEqual(self.find(driver, '#btn-repeat').get_attribute('aria-label'), 'Repeat: this track')
        main = driver.find_element(By.TAG_NAME, 'main')
        main.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)  # 10 s into a 12 s track
        self.wait(driver, lambda d: self.audio_state(d)['time'] > 9, 'the arrow keys do not seek')
        self.wait(driver, lambda d: (s := self.audio_state(d))['time'] < 5 and not s['paused'] and s['hash'] == first,
                  'repeat one does not replay the track')
        self.click(driver, '#btn-repeat')  # off
        self.click(driver, '#btn-shuffle')
        self.assertEqual(self.find(driver, '#btn-shuffle').get_attribute('aria-pressed'), 'true')
        seen = [first]
        for _ in range(2):
            self.click(driver, '#btn-next')
            self.wait(driver, lambda d: self.audio_state(d)['hash'] != seen[-1], 'next while shuffling stays put')
            seen.append(self.audio_state(driver)['hash'])
        self.assertEqual(len(set(seen)), 3, 'shuffle played a track twice before the others')

    def test_the_queue_belongs_to_its_user_in_a_shared_browser(self):
        driver = self.browser()
        # What an older page left under the one key for everybody is nobody's queue.
        driver.get(f'{server.base}/_public/logon.css')
        driver.execute_script("localStorage.setItem('zunacast.player', JSON.stringify({queue: [{hash: 'x',"
                              " stream: '/share/x', title: 'Stale'}], index: 0}))")
        self.log_on(driver, 'alice', fragment='#/album/Hidden%20Voice/Secret%20Tapes')
        self.wait(driver, lambda d: self.heading(d) == 'Secret Tapes', 'the album does not open')
        self.assertIsNone(driver.execute_script("return localStorage.getItem('zunacast.player')"))
        self.assertEqual(self.find(driver, '#queue-count').text, '0')
        self.click(driver, 'main .play-all')
        self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 0.2, 'nothing plays')
        title = self.find(driver, '#player-title').text
        count = self.find(driver, '#queue-count').text
        self.click(driver, '#logout-form button')
        self.wait(driver, lambda d: '/logon.zuna' in d.current_url, 'log-out does not lead to the log-on page')

        # bob may not use that share: he sees an empty player and nothing of alice's is fetched.
        self.log_on(driver, 'bob')
        self.assertEqual(self.find(driver, '#player-title').text, 'Nothing playing')
        self.assertEqual(self.find(driver, '#queue-count').text, '0')
        self.click(driver, '#btn-play')
        self.assertIsNone(self.audio_state(driver))
        self.assertEqual(driver.execute_script("""
            return performance.getEntriesByType('resource').filter(e => e.name.includes('/share/')).length"""), 0)
        self.click(driver, '#logout-form button')
        self.wait(driver, lambda d: '/logon.zuna' in d.current_url, 'log-out does not lead to the log-on page')

        self.log_on(driver, 'alice')
        self.assertEqual(self.find(driver, '#player-title').text, title)
        self.assertEqual(self.find(driver, '#queue-count').text, count)

    def test_browse_only_user_gets_no_play_or_download_controls(self):
        driver = self.browser()
        self.log_on(driver, 'carol')
        self.go(driver, '#/album/Aurora%20Lane/Night%20Trains')
        self.wait(driver, lambda d: self.heading(d) == 'Night Trains', 'the album does not open')
        self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, 'main .row.track')), 4)
        for css in ('.play-button', '.queue-button', 'a[download]', '.play-all'):
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, 'main ' + css), [], css)
        self.assertFalse(driver.find_element(By.ID, 'player').is_displayed())
        track = self.fetch_json(driver, '/api/tracks.zuna?artist=Aurora%20Lane&album=Night%20Trains')['items'][0]
        self.assertEqual(self.fetch_status(driver, track['stream'] + '?play'), 401)


class PlaylistsAndFavourites(UiCase):
    """bob's own playlists, stars and plays; the same ones the music apps see through /rest/."""

    def rest(self, driver, method, query=''):
        return self.fetch_json(driver, f'/rest/{method}?u=bob&p={PASSWORDS["bob"]}&v=1.16.1&c=ui&f=json&{query}')['subsonic-response']

    def titles(self, driver, css):
        return [e.text for e in driver.find_elements(By.CSS_SELECTOR, css)]

    def accept_confirm(self, driver):
        def alert(d):
            try:
                return d.switch_to.alert
            except NoAlertPresentException:
                return None
        self.wait(driver, alert, 'no question is asked').accept()

    def add_to_playlist(self, driver, title, playlist):
        self.click(driver, f'main button[aria-label="Add {title} to a playlist"]')
        self.click(driver, 'dialog.playlist-chooser .choose-playlist', playlist)
        self.wait(driver, lambda d: not d.find_elements(By.CSS_SELECTOR, 'dialog.playlist-chooser'), 'the chooser stays open')

    def test_a_playlist_is_made_filled_from_lists_reordered_emptied_and_deleted(self):
        driver = self.browser()
        self.log_on(driver, 'bob', fragment='#/playlists')
        self.wait(driver, lambda d: self.heading(d) == 'Playlists', 'the playlists do not open')
        self.find(driver, '#new-playlist-name').send_keys('Road Trip')
        self.click(driver, '#create-playlist')
        self.wait(driver, lambda d: self.heading(d) == 'Road Trip', 'the new playlist does not open')
        playlist_url = driver.current_url

        # From an album's list and from search results.
        self.go(driver, '#/album/Aurora%20Lane/Night%20Trains')
        self.wait(driver, lambda d: self.heading(d) == 'Night Trains', 'the album does not open')
        self.add_to_playlist(driver, 'Departure', 'Road Trip')
        self.add_to_playlist(driver, 'Signal Box', 'Road Trip')
        self.find(driver, '#search-box').send_keys('paper boats')
        self.find(driver, 'main .results.tracks')
        self.click(driver, 'main .results.tracks button[aria-label="Add Paper Boats to a playlist"]')
        self.find(driver, 'dialog.playlist-chooser .choose-playlist', 'Road Trip (2)')
        self.screenshot(driver, 'playlist-chooser-desktop')
        self.click(driver, 'dialog.playlist-chooser .choose-playlist', 'Road Trip')
        self.wait(driver, lambda d: not d.find_elements(By.CSS_SELECTOR, 'dialog.playlist-chooser'), 'the chooser stays open')

        driver.get(playlist_url)
        rows = 'main .playlist-tracks .row .title'
        self.wait(driver, lambda d: self.titles(d, rows) == ['Departure', 'Signal Box', 'Paper Boats'], 'the tracks are not in it')
        self.click(driver, 'main button[aria-label="Move Paper Boats up"]')
        self.wait(driver, lambda d: self.titles(d, rows) == ['Departure', 'Paper Boats', 'Signal Box'], 'move up does not reorder')
        self.click(driver, 'main button[aria-label="Remove Departure from the playlist"]')
        self.wait(driver, lambda d: self.titles(d, rows) == ['Paper Boats', 'Signal Box'], 'remove does not work')
        self.screenshot(driver, 'playlist-desktop')
        phone = self.browser(PHONE)
        self.log_on(phone, 'bob', fragment=playlist_url[playlist_url.index('#'):])
        self.wait(phone, lambda d: self.titles(d, rows) == ['Paper Boats', 'Signal Box'], 'the order is not kept')
        self.screenshot(phone, 'playlist-phone')

        # The apps see the same list, and a playlist an app makes shows here.
        playlist_id = playlist_url.rsplit('/', 1)[1]
        answer = self.rest(driver, 'getPlaylist', f'id=pl-{playlist_id}')
        self.assertEqual([e['title'] for e in answer['playlist']['entry']], ['Paper Boats', 'Signal Box'])
        song = answer['playlist']['entry'][1]['id']
        self.assertEqual(self.rest(driver, 'createPlaylist', f'name=From%20an%20app&songId={song}')['status'], 'ok')
        self.click(driver, '.sidebar a', 'Playlists')
        self.find(driver, 'main .playlist-list .row', 'From an app')
        self.assertIn('1 track', self.find(driver, 'main .playlist-list .row', 'From an app').text)

        driver.get(playlist_url)
        self.wait(driver, lambda d: self.heading(d) == 'Road Trip', 'the playlist does not open')
        self.click(driver, '#delete-playlist')
        self.accept_confirm(driver)
        self.wait(driver, lambda d: self.heading(d) == 'Playlists', 'deleting does not go back to the playlists')
        self.assertEqual([], [r for r in self.titles(driver, 'main .playlist-list .row .title') if r == 'Road Trip'])
        self.assertEqual(self.rest(driver, 'getPlaylist', f'id=pl-{playlist_id}')['error']['code'], 70)

    def test_stars_show_in_favourites_here_and_in_the_apps(self):
        driver = self.browser()
        self.log_on(driver, 'bob', fragment='#/album/Zoe%20Marchetti/Paper%20Boats')
        self.wait(driver, lambda d: self.heading(d) == 'Paper Boats', 'the album does not open')
        self.click(driver, 'main .head-actions button[aria-label="Add Paper Boats to favourites"]')
        self.click(driver, 'main .row.track button[aria-label="Add Rivers to favourites"]')
        self.wait(driver, lambda d: self.find(d, 'main .row.track .star-button[data-name="Rivers"]').get_attribute('aria-pressed') == 'true',
                  'the star does not show as set')
        self.click(driver, '.sidebar a', 'Artists')
        self.click(driver, 'main .artist-list button[aria-label="Add Cellar Quartet to favourites"]')

        # Starred in an app: shows on the next view.
        tracks = self.fetch_json(driver, '/api/tracks.zuna?artist=Aurora%20Lane&album=Night%20Trains')['items']
        arrival = [t for t in tracks if t['title'] == 'Arrival'][0]
        self.assertEqual(self.rest(driver, 'star', f'id=tr-{arrival["id"]}')['status'], 'ok')
        self.click(driver, '.sidebar a', 'Favourites')
        self.wait(driver, lambda d: self.heading(d) == 'Favourites', 'the favourites do not open')
        self.assertEqual(self.titles(driver, 'main .favourites.tracks .row .title'), ['Arrival', 'Rivers'])
        self.assertEqual(self.titles(driver, 'main .favourites.albums .card .title'), ['Paper Boats'])
        self.assertEqual(self.titles(driver, 'main .favourites.artists .row .title'), ['Cellar Quartet'])
        starred = self.rest(driver, 'getStarred2')['starred2']
        self.assertEqual(sorted(s['title'] for s in starred['song']), ['Arrival', 'Rivers'])
        self.assertEqual([a['name'] for a in starred['album']], ['Paper Boats'])
        self.screenshot(driver, 'favourites-desktop')
        phone = self.browser(PHONE)
        self.log_on(phone, 'bob', fragment='#/favourites')
        self.find(phone, 'main .favourites.tracks .row', 'Rivers')
        self.screenshot(phone, 'favourites-phone')

        # Cleared here: gone from the view and from the apps' list.
        self.click(driver, 'main .favourites.tracks button[aria-label="Remove Rivers from favourites"]')
        self.wait(driver, lambda d: self.titles(d, 'main .favourites.tracks .row .title') == ['Arrival'], 'the star is not cleared')
        self.assertEqual([s['title'] for s in self.rest(driver, 'getStarred2')['starred2']['song']], ['Arrival'])

    def post(self, driver, endpoint, fields, token=True):
        """Status and answer of a change as the page posts it (with the session's token unless told)."""
        return driver.execute_async_script("""
            const [endpoint, fields, withToken, done] = arguments;
            const body = new URLSearchParams(fields);
            if (withToken) body.set('token', document.querySelector('meta[name="zuna-token"]').content);
            fetch('/api/' + endpoint + '.zuna', {method: 'POST', credentials: 'same-origin', body})
              .then(async r => done([r.status, await r.json()]), e => done([0, String(e)]));""", endpoint, fields, token)

    def test_changes_are_checked_on_the_server(self):
        alice, bob = self.browser(), self.browser()
        self.log_on(alice, 'alice')
        self.log_on(bob, 'bob')
        secret = self.fetch_json(alice, '/api/tracks.zuna?artist=Hidden%20Voice&album=Secret%20Tapes')['items'][0]
        status, shared = self.post(alice, 'playlists', {'action': 'create', 'name': 'Alice mix', 'tracks': secret['id']})
        self.assertEqual(status, 200, shared)
        shared = shared['playlist']['id']
        self.assertEqual(self.rest_as(alice, 'alice', 'updatePlaylist', f'playlistId=pl-{shared}&public=true')['status'], 'ok')
        status, own = self.post(bob, 'playlists', {'action': 'create', 'name': 'Bob mix'})
        own = own['playlist']['id']
        cases = [
            ('no token', 'playlists', {'action': 'create', 'name': 'x'}, False, 403, 'bad-token'),
            ('empty name', 'playlists', {'action': 'create', 'name': '  '}, True, 400, 'bad-name'),
            ("another user's public playlist", 'playlists', {'action': 'rename', 'id': shared, 'name': 'Mine'}, True, 403, 'forbidden'),
            ("deleting it", 'playlists', {'action': 'delete', 'id': shared}, True, 403, 'forbidden'),
            ('a track of a share bob may not use', 'playlists', {'action': 'add', 'id': own, 'tracks': secret['id']}, True, 404, 'not-found'),
            ('a place that is not there', 'playlists', {'action': 'remove', 'id': own, 'position': 3}, True, 409, 'stale'),
            ('a star on it', 'favourites', {'kind': 'track', 'id': secret['id'], 'starred': 'true'}, True, 404, 'not-found'),
            ('a play of it', 'plays', {'trackId': secret['id']}, True, 404, 'not-found'),
        ]
        for label, endpoint, fields, token, status, code in cases:
            with self.subTest(label):
                self.assertEqual(self.post(bob, endpoint, fields, token), [status, {'error': code, 'message': unittest.mock.ANY}])
        # bob sees alice's public playlist without the track he may not use.
        listed = [p for p in self.fetch_json(bob, '/api/playlists.zuna')['items'] if p['id'] == shared][0]
        self.assertEqual((listed['owner'], listed['own'], listed['tracks']), ('alice', False, 0))
        self.assertEqual(self.post(alice, 'playlists', {'action': 'delete', 'id': shared})[0], 200)

    def rest_as(self, driver, name, method, query=''):
        return self.fetch_json(driver, f'/rest/{method}?u={name}&p={PASSWORDS[name]}&v=1.16.1&c=ui&f=json&{query}')['subsonic-response']

    def test_a_play_shows_under_recently_and_most_played(self):
        driver = self.browser()
        self.log_on(driver, 'bob', fragment='#/album/Cellar%20Quartet/Autumn%20Sketches')
        self.wait(driver, lambda d: self.heading(d) == 'Autumn Sketches', 'the album does not open')
        first = self.find(driver, 'main .row.track .title').text
        self.click(driver, 'main .play-all')
        self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 0.2, 'nothing plays')
        driver.find_element(By.TAG_NAME, 'main').send_keys(Keys.ARROW_RIGHT)  # past half of a 12 s track
        self.wait(driver, lambda d: self.fetch_json(d, '/api/plays.zuna?order=recent')['items'], 'the play is not counted')
        self.click(driver, '#btn-play')  # pause
        self.click(driver, '.sidebar a', 'Home')
        self.find(driver, 'main #recently-played .row .title', first)
        self.find(driver, 'main #most-played .row', '1 play')
        self.screenshot(driver, 'home-played-desktop')
        # The apps count it too.
        track = self.fetch_json(driver, '/api/plays.zuna?order=recent')['items'][0]
        self.assertEqual(self.rest(driver, 'getSong', f'id=tr-{track["id"]}')['song']['playCount'], 1)
        phone = self.browser(PHONE)
        self.log_on(phone, 'bob')
        self.find(phone, 'main #recently-played .row .title', first)
        self.screenshot(phone, 'home-played-phone')


class Safety(UiCase):
    def test_markup_in_tags_and_names_shows_as_text(self):
        driver = self.browser()
        self.log_on(driver, 'alice')
        self.find(driver, '#search-box').send_keys('markup')
        title = self.find(driver, 'main .results.tracks .title')
        self.assertEqual(title.text, '<script>window.__pwned=1</script>Markup Title')
        # Typing sends one request per pause, not one per key.
        searches = driver.execute_script(
            "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/search.zuna')).length")
        self.assertLess(searches, len('markup'))
        self.find(driver, 'main .results.artists a', '"><img src=x onerror="window.__pwned=2">Markup Artist')
        self.go(driver, '#/folder/1/0')
        self.click_link(driver, 'Odd Tags')
        self.wait(driver, lambda d: self.heading(d) == 'Odd Tags', 'the folder does not open')
        self.find(driver, 'main .row.track .title', '<script>window.__pwned=1</script>Markup Title')
        self.find(driver, 'main .row.track .meta', '<b onmouseover=alert(1)>Markup Album</b>')
        self.assertIsNone(driver.execute_script('return window.__pwned'))
        self.assertEqual(driver.execute_script("return document.querySelectorAll('img[src=\"x\"], script:not([src]), b[onmouseover]').length"), 0)

    def test_a_user_without_rights_sees_nothing_of_a_share_and_may_not_stream_it(self):
        admin = self.browser()
        self.log_on(admin, 'alice')
        secret = self.fetch_json(admin, '/api/tracks.zuna?artist=Hidden%20Voice&album=Secret%20Tapes')['items'][0]
        self.assertEqual(self.fetch_status(admin, secret['stream'] + '?play'), 206)

        bob = self.browser()
        self.log_on(bob, 'bob')
        # The home view fills in after log-on: wait for its share list before reading it.
        self.find(bob, 'main .share .title')
        shares = [e.text for e in bob.find_elements(By.CSS_SELECTOR, 'main .share .title')]
        self.assertEqual(shares, ['Music'])
        self.find(bob, '#search-box').send_keys('Private Entry')
        self.find(bob, 'main p.empty', 'Nothing matches.')

        eve = self.browser()
        self.log_on(eve, 'eve')
        self.find(eve, 'main p.empty', 'No share is open to you')
        self.assertEqual(self.fetch_status(eve, secret['stream'] + '?play'), 403)

    def test_administrator_ends_a_session_and_its_user_goes_to_the_log_on_page(self):
        bob = self.browser()
        self.log_on(bob, 'bob')
        admin = self.browser()
        self.log_on(admin, 'alice')
        self.click(admin, '.sidebar a', 'Sessions')
        self.wait(admin, lambda d: self.heading(d) == 'Sessions', 'the admin page does not open')
        me = self.fetch_json(bob, '/api/me.zuna')
        session = next(item['id'] for item in me['sessions'] if item['current'])
        row = f'main tr[data-user="bob"][data-session="{session}"]'
        self.click(admin, row + ' button.end-session')
        self.wait(admin, lambda d: not d.find_elements(By.CSS_SELECTOR, row), 'the ended session is still listed')
        # The page may meet the ended session by itself (its library poll) before the click does.
        def follow_a_link(d):
            if '/logon.zuna' in d.current_url:
                return True
            try:
                for link in d.find_elements(By.CSS_SELECTOR, '.sidebar a'):
                    if link.text == 'Artists':
                        link.click()
                        break
            except WebDriverException:
                pass  # the page went away under the click
            return '/logon.zuna' in d.current_url
        self.wait(bob, follow_a_link, 'the ended user is not sent to the log-on page')

    def test_plain_user_has_no_admin_page_and_logs_out(self):
        bob = self.browser()
        self.log_on(bob, 'bob')
        self.assertFalse(self.find(bob, '.sidebar').find_element(By.CSS_SELECTOR, '.needs-admin').is_displayed())
        self.assertEqual(self.fetch_status(bob, '/api/sessions.zuna'), 403)
        self.click(bob, '#logout-form button')
        self.wait(bob, lambda d: '/logon.zuna' in d.current_url, 'log-out does not lead to the log-on page')
        bob.get(f'{server.base}/#/home')
        self.wait(bob, lambda d: '/logon.zuna' in d.current_url, 'the session outlived the log-out')


class Transcoding(UiCase):
    def play_row(self, driver, title):
        self.wait(driver, lambda d: d.execute_script("""
            const row = [...document.querySelectorAll('main .row.track')].find(r => r.textContent.includes(arguments[0]));
            if (!row) return false;
            row.querySelector('.play-button').click();
            return true;""", title), f'no track {title!r}')

    def test_formats_a_browser_cannot_play_are_transcoded_at_the_chosen_quality(self):
        driver = self.browser()
        self.log_on(driver, 'alice', fragment='#/albums')
        self.click(driver, 'main .cards .card a', 'Other Formats')
        self.wait(driver, lambda d: self.heading(d) == 'Other Formats', 'the album does not open')
        self.play_row(driver, 'Lossless Apple')
        self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 0.5, 'the ALAC track does not play')
        self.assertIn('format=', self.audio_state(driver)['src'])

        # The quality is kept by the browser and asked of the server for the next track.
        self.go(driver, '#/me')
        select = self.find(driver, '#streaming-quality')
        driver.execute_script("arguments[0].value = '96'; arguments[0].dispatchEvent(new Event('change'))", select)
        self.assertEqual(driver.execute_script("return localStorage.getItem('zunacast.quality')"), '96')
        self.screenshot(driver, 'account-streaming-quality')
        self.go(driver, '#/albums')
        self.click(driver, 'main .cards .card a', 'Other Formats')
        self.wait(driver, lambda d: self.heading(d) == 'Other Formats', 'the album does not open again')
        self.play_row(driver, 'Windows Media')
        self.wait(driver, lambda d: 'maxBitRate=96' in ((self.audio_state(d) or {}).get('src') or ''),
                  'the chosen quality is not asked for')
        self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 0.5, 'the WMA track does not play')
        self.wait(driver, lambda d: re.search(r'format=\w+&maxBitRate=96 200\r?$', server.access_log(), re.M),
                  'the server did not transcode')
        driver.execute_script("localStorage.removeItem('zunacast.quality')")


class SiteBelowAPath(UiCase):
    def test_the_pages_work_below_a_site_path(self):
        driver = self.browser()
        self.log_on(driver, 'alice', fragment='radio/#/album/Aurora%20Lane/Night%20Trains')
        self.wait(driver, lambda d: self.heading(d) == 'Night Trains', 'the album does not open below /radio')
        self.assertTrue(driver.current_url.startswith(server.base + '/radio/'), driver.current_url)
        self.click(driver, 'main .row.track .play-button')
        self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 0.5, 'nothing plays below /radio')
        self.assertTrue(self.audio_state(driver)['src'].startswith('/radio/share/'), self.audio_state(driver))
        self.assertTrue(driver.execute_script(
            "return [...document.images].every(i => new URL(i.src).pathname.startsWith('/radio/'))"))


class Screenshots(UiCase):
    """Pictures of the main views for a person to look at, desktop and phone."""

    def test_screenshots(self):
        for label, size in (('desktop', DESKTOP), ('phone', PHONE)):
            with self.subTest(label):
                driver = self.browser(size)
                driver.get(f'{server.base}/')
                self.find(driver, 'input[name="auth_username"]')
                self.screenshot(driver, f'logon-{label}')
                self.log_on(driver, 'alice')
                self.go(driver, '#/folder/1/0')
                self.click_link(driver, 'Field Recordings')
                self.wait(driver, lambda d: self.heading(d) == 'Field Recordings', 'the folder does not open')
                self.screenshot(driver, f'folder-{label}')
                self.go(driver, '#/album/Aurora%20Lane/Night%20Trains')
                self.wait(driver, lambda d: self.heading(d) == 'Night Trains', 'the album does not open')
                self.click(driver, 'main .play-all')
                self.wait(driver, lambda d: (self.audio_state(d) or {}).get('time', 0) > 0.3, 'nothing plays')
                self.wait(driver, lambda d: d.execute_script(
                    "return [...document.images].every(i => i.complete && i.naturalWidth > 0)"), 'pictures do not load')
                self.screenshot(driver, f'album-{label}')
                box = self.find(driver, '#search-box')
                box.send_keys('ar')
                self.find(driver, 'main h1', 'Results for')
                self.find(driver, 'main .results.tracks')
                self.screenshot(driver, f'search-{label}')
                self.go(driver, '#/admin')
                self.find(driver, 'main tr[data-user="alice"]')
                self.screenshot(driver, f'admin-{label}')

    def test_dark_when_the_system_is_dark(self):
        background = 'return getComputedStyle(document.body).backgroundColor'
        light = self.browser()
        self.log_on(light, 'alice', fragment='#/album/Aurora%20Lane/Night%20Trains')
        dark = Browser(dark=True)
        self.browsers.append(dark)
        self.log_on(dark.driver, 'alice', fragment='#/album/Aurora%20Lane/Night%20Trains')
        self.wait(dark.driver, lambda d: self.heading(d) == 'Night Trains', 'the album does not open')
        self.assertEqual(light.execute_script(background), 'rgb(246, 246, 250)')
        self.assertEqual(dark.driver.execute_script(background), 'rgb(18, 19, 26)')
        self.screenshot(dark.driver, 'album-dark-desktop')


if __name__ == '__main__':
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    ZUNACAST, MAKE_LIBRARY, SCREENSHOTS = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], '-v'] + sys.argv[4:])
