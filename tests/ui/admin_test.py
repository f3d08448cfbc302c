#!/usr/bin/env python3
"""First start and administration in headless Chromium against the real server on a fresh home.

The server starts with no account at all: the administrator is created on the set-up page, the
music folder is added and indexed from the pages, then users, shares and their rules are managed
from the pages, and the checks of the server are tried by hand.
Run by CTest:  admin_test.py ZUNACAST MAKE_LIBRARY SCREENSHOT_DIR
"""
import hashlib
import http.client
import json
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
import urllib.parse

from selenium.common.exceptions import (ElementClickInterceptedException, StaleElementReferenceException,
                                        TimeoutException, WebDriverException)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chromium import Browser  # noqa: E402

ZUNACAST = MAKE_LIBRARY = SCREENSHOTS = None
WAIT = 20
DESKTOP = (1280, 800)
PHONE = (390, 844)
ADMIN, ADMIN_PASSWORD = 'root', 'correct horse battery'


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Server:
    """The real server over a home that holds nothing but its port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='zuna-admin-')
        self.home = os.path.join(self.dir, 'home')
        self.music = os.path.join(self.dir, 'disk', 'music')
        subprocess.run([MAKE_LIBRARY, self.music, os.path.join(self.dir, 'disk', 'private'), '3000'],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        with open(os.path.join(self.dir, 'disk', 'notes.txt'), 'w') as f:
            f.write('a file, never listed by the folder browser')
        os.makedirs(os.path.join(self.home, 'conf'))
        self.port = free_port()
        with open(os.path.join(self.home, 'conf', 'server.xml'), 'w') as f:
            f.write('<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress>'
                    f'<serverPort>{self.port}</serverPort></connector>'
                    '<sessionManager><maxSessions>100</maxSessions><sessionTimeout>900000</sessionTimeout>'
                    '</sessionManager></httpServer></server>')
        self.out_path = os.path.join(self.dir, 'server.out')
        self.process = None
        self.start()

    @property
    def base(self):
        return f'http://127.0.0.1:{self.port}'

    def start(self):
        self.out = open(self.out_path, 'a')
        # The folder browser starts in the home folder of the server's user.
        env = dict(os.environ, HOME=os.path.join(self.dir, 'disk'))
        self.process = subprocess.Popen([ZUNACAST, '--headless', '--home', self.home], stdout=self.out,
                                        stderr=subprocess.STDOUT, cwd=self.dir, env=env)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=2).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.1)
        self.stop(remove=False)
        raise RuntimeError('the server did not start:\n' + self.output())

    def output(self):
        with open(self.out_path, errors='replace') as f:
            return f.read()

    def server_log(self):
        text = ''
        for name in sorted(os.listdir(os.path.join(self.home, 'logs'))):
            if name.startswith('server-'):
                with open(os.path.join(self.home, 'logs', name), errors='replace') as f:
                    text += f.read()
        return text

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=10)
        self.out.close()

    def stop(self, remove=True):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self.out.close()
        if remove:
            shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, method, path, fields=None, cookie=None, source='127.0.0.1'):
        """One request by hand from `source` (another loopback address is another machine)."""
        connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30, source_address=(source, 0))
        headers = {'Accept': 'application/json'}
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            headers['Content-Type'] = 'application/x-www-form-urlencoded'
        if cookie:
            headers['Cookie'] = cookie
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        data = response.read().decode('utf-8', errors='replace')
        connection.close()
        return response.status, data, response


server = None


def setUpModule():
    global server
    server = Server()


def tearDownModule():
    if server:
        server.stop()


class AdminCase(unittest.TestCase):
    def setUp(self):
        self.browsers = []

    def tearDown(self):
        problems = []
        for browser in self.browsers:
            try:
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
            return WebDriverWait(driver, timeout, ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda d: condition(d))
        except TimeoutException:
            self.fail(f'{message} (url {driver.current_url})')

    def find(self, driver, css, text=None):
        def look(d):
            for element in d.find_elements(By.CSS_SELECTOR, css):
                if element.is_displayed() and (text is None or text in element.text):
                    return element
            return None
        return self.wait(driver, look, f'no element {css!r} with text {text!r}')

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

    def type_into(self, driver, css, text):
        element = self.find(driver, css)
        element.clear()
        element.send_keys(text)

    def log_on(self, driver, name, password, fragment='#/home'):
        driver.get(f'{server.base}/{fragment}')
        self.wait(driver, lambda d: '/logon.zuna' in d.current_url, 'not sent to the log-on page')
        self.find(driver, 'input[name="auth_username"]').send_keys(name)
        field = self.find(driver, 'input[name="auth_password"]')
        field.send_keys(password)
        field.submit()
        self.wait(driver, lambda d: d.execute_script('return document.body.dataset.user') == name, f'{name} is not logged on')

    def screenshot(self, driver, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.assertTrue(driver.save_screenshot(os.path.join(SCREENSHOTS, name + '.png')))

    def api(self, driver, endpoint, fields=None):
        """A request of the page's own kind: GET, or POST with the session's token."""
        return driver.execute_async_script("""
            const [endpoint, fields, done] = arguments;
            const options = {credentials: 'same-origin', headers: {Accept: 'application/json'}};
            if (fields) {
              options.method = 'POST';
              options.body = new URLSearchParams({...fields,
                token: document.querySelector('meta[name="zuna-token"]').content});
            }
            fetch(endpoint, options).then(async r => done({status: r.status, body: await r.json().catch(() => null)}),
                                          e => done({status: 0, body: String(e)}));""", endpoint, fields)

    def admin(self, size=DESKTOP):
        driver = self.browser(size)
        self.log_on(driver, ADMIN, ADMIN_PASSWORD)
        return driver

    def users(self, driver):
        return self.api(driver, '/api/admin/users.zuna')['body']

    def user(self, driver, name):
        return next(u for u in self.users(driver)['users'] if u['name'] == name)

    def shares(self, driver):
        return self.api(driver, '/api/admin/shares.zuna')['body']


class T1FirstStart(AdminCase):
    def test_set_up_from_this_machine_and_another(self):
        code = re.search(r'asks for this code: (\S+)', server.output()).group(1)
        self.assertIn(code, server.server_log())

        # Another machine (127.0.0.2 is not this machine's address as far as the server knows).
        status, page, _ = server.request('GET', '/_public/setup.zuna', source='127.0.0.2')
        self.assertEqual(status, 200)
        self.assertIn('id="setup-code"', page)
        token = re.search(r'name="zuna-setup-token" content="([^"]+)"', page).group(1)
        attempt = {'token': token, 'action': 'create', 'name': 'mallory', 'password': 'long enough password'}
        for code_given, expected in (('', 'code-needed'), ('WRONG-CODE-0000', 'wrong-code')):
            status, body, _ = server.request('POST', '/_public/setup.zuna', dict(attempt, code=code_given), source='127.0.0.2')
            self.assertEqual((status, json.loads(body)['error']), (403, expected))
        # With the code (typed in lower case, without dashes) it gets past the gate, to the form's checks.
        status, body, _ = server.request('POST', '/_public/setup.zuna',
                                         dict(attempt, password='short', code=code.replace('-', '').lower()), source='127.0.0.2')
        self.assertEqual((status, json.loads(body)['error']), (400, 'weak-password'))
        # Another site's page cannot post the form: it has no token.
        status, body, _ = server.request('POST', '/_public/setup.zuna', dict(attempt, token='guess'))
        self.assertEqual((status, json.loads(body)['error']), (403, 'bad-token'))

        phone = self.browser(PHONE)
        phone.get(f'{server.base}/')
        self.find(phone, '#setup-name')
        self.screenshot(phone, 'setup-phone')

        driver = self.browser()
        driver.get(f'{server.base}/#/home')
        self.wait(driver, lambda d: '/_public/setup.zuna' in d.current_url, 'the first visit does not lead to set-up')
        self.assertEqual(driver.find_elements(By.ID, 'setup-code'), [])  # not asked on this machine
        self.type_into(driver, '#setup-name', ADMIN)
        self.type_into(driver, '#setup-password', 'abc')
        self.assertEqual(self.find(driver, '#strength-text').text, 'Strength: Too short')
        self.type_into(driver, '#setup-password', ADMIN_PASSWORD)
        self.assertIn(self.find(driver, '#strength-text').text, ('Strength: Good', 'Strength: Strong'))
        self.type_into(driver, '#setup-password2', ADMIN_PASSWORD + 'x')
        self.screenshot(driver, 'setup-desktop')
        self.click(driver, '#setup-submit')
        self.assertIn('differ', self.find(driver, '#setup-error').text)
        self.type_into(driver, '#setup-password2', ADMIN_PASSWORD)
        self.click(driver, '#setup-submit')
        self.wait(driver, lambda d: d.execute_script('return document.body.dataset.user') == ADMIN, 'not logged on after set-up')
        self.find(driver, 'main h1', 'Welcome')

        # The music folder, chosen in the folder browser: folders only.
        self.click(driver, '.add-share')
        self.click(driver, 'dialog .browse')
        entries = lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR, 'dialog .folder-entry')]
        self.wait(driver, lambda d: entries(d) == ['music', 'private'], 'the folder browser does not list the folders')
        self.click(driver, 'dialog .folder-entry', 'music')
        self.wait(driver, lambda d: 'Aurora Lane' in entries(d), 'a folder does not open')
        self.click(driver, 'dialog .choose-folder')
        self.assertEqual(self.find(driver, 'dialog input[name="path"]').get_attribute('value'), os.path.realpath(server.music))
        self.assertEqual(self.find(driver, 'dialog input[name="name"]').get_attribute('value'), 'music')
        self.type_into(driver, 'dialog input[name="name"]', 'Music')
        self.click(driver, 'dialog button[type="submit"]')
        # A quiet machine may read the few thousand files between two looks of the page.
        self.wait(driver, lambda d: any('found' in e.text for e in d.find_elements(By.CSS_SELECTOR, '.progress-panel .progress-text'))
                  or self.find(d, 'tr[data-share="Music"] .files').text not in ('', '0'), 'no progress and no files', timeout=120)
        self.screenshot(driver, 'shares-progress-desktop')
        self.wait(driver, lambda d: d.find_element(By.CSS_SELECTOR, '.progress-panel').get_attribute('hidden') is not None
                  and self.find(d, 'tr[data-share="Music"] .files').text not in ('', '0'), 'indexing does not end', timeout=120)
        # The share's albums and artists, as the library counts them.
        albums = self.api(driver, '/api/albums.zuna?limit=1')['body']['total']
        artists = self.api(driver, '/api/artists.zuna?limit=1')['body']['total']
        self.assertGreater(albums, 1)
        self.wait(driver, lambda d: self.find(d, 'tr[data-share="Music"] .library-counts').text == f'{albums} albums\n{artists} artists',
                  'the share does not show its albums and artists')
        driver.get(f'{server.base}/#/artists')
        self.find(driver, 'main a', 'Aurora Lane')

        status, _, _ = server.request('GET', '/_public/setup.zuna')
        self.assertEqual(status, 404)
        status, _, _ = server.request('POST', '/_public/setup.zuna', dict(attempt, token=token, code=code), source='127.0.0.2')
        self.assertEqual(status, 404)
        self.assertRegex(server.server_log(), r"set-up created the administrator 'root' \(from 127\.0\.0\.1\)")
        self.assertNotIn(ADMIN_PASSWORD, server.server_log())


class T2Users(AdminCase):
    def test_a_new_user_with_a_quota_plays_until_disabled(self):
        driver = self.admin()
        self.click(driver, '.sidebar a', 'Users')
        self.find(driver, 'main h1', 'Users and groups')
        self.click(driver, '.add-user')
        self.type_into(driver, 'dialog input[name="name"]', 'dora')
        self.type_into(driver, 'dialog input[name="password"]', 'dora-secret')
        quota = self.find(driver, 'dialog input[name="quotaMegabytes"]')
        self.assertFalse(quota.is_enabled())  # a limit's number counts only while its box is on
        self.click(driver, 'dialog input[name="quotaEnabled"]')
        self.assertTrue(quota.is_enabled())
        self.type_into(driver, 'dialog input[name="quotaMegabytes"]', '500')
        Select(self.find(driver, 'dialog select[name="quotaPeriod"]')).select_by_value('month')
        self.screenshot(driver, 'user-dialog-desktop')
        self.click(driver, 'dialog button[type="submit"]')
        self.find(driver, 'tr[data-user="dora"]')
        self.screenshot(driver, 'users-desktop')
        dora_record = self.user(driver, 'dora')
        self.assertEqual(dora_record['quota'], {'enabled': True, 'megabytes': 500, 'period': 'month'})
        self.assertNotIn('password', json.dumps(self.users(driver)))
        self.assertNotIn('dora-secret', server.server_log())
        self.assertIn("root added the user 'dora' (from 127.0.0.1)", server.server_log())

        dora = self.browser()
        self.log_on(dora, 'dora', 'dora-secret', '#/album/Aurora%20Lane/Night%20Trains')
        self.find(dora, 'main h1', 'Night Trains')
        self.click(dora, 'main .play-all')
        self.wait(dora, lambda d: d.execute_script(
            "const a = document.querySelector('audio[data-active]'); return a && a.currentTime > 0.3;"), 'dora cannot play')
        me = self.api(dora, '/api/me.zuna')['body']
        self.assertEqual((me['quota']['enabled'], me['quota']['period']), (True, 'month'))

        self.click(driver, 'tr[data-user="dora"] .edit')
        self.click(driver, 'dialog input[name="disabled"]')
        self.click(driver, 'dialog button[type="submit"]')
        self.find(driver, 'tr[data-user="dora"] .roles', 'disabled')
        self.click(dora, '.sidebar a', 'Artists')
        self.wait(dora, lambda d: '/logon.zuna' in d.current_url, 'a disabled user is not sent to the log-on page')

        # Nobody locks themselves out.
        root = self.user(driver, ADMIN)
        answer = self.api(driver, '/api/admin/users.zuna', {'action': 'update', 'id': root['id'],
                                                            'revision': root['revision'], 'admin': 'false'})
        self.assertEqual((answer['status'], answer['body']['error']), (409, 'own-account'))

    def test_a_plain_user_is_refused_every_administration_request(self):
        driver = self.admin()
        answer = self.api(driver, '/api/admin/users.zuna', {'action': 'add', 'name': 'finn', 'password': 'finn-secret'})
        self.assertEqual(answer['status'], 200)
        share = self.shares(driver)['items'][0]
        finn = self.browser()
        self.log_on(finn, 'finn', 'finn-secret')
        self.assertFalse(self.find(finn, '.sidebar').find_element(By.CSS_SELECTOR, '.needs-admin').is_displayed())
        requests = [('users', None), ('shares', None), ('folders', None),
                    ('users', {'action': 'add', 'name': 'evil', 'password': 'evil-secret'}),
                    ('users', {'action': 'update', 'id': answer['body']['id'], 'revision': answer['body']['revision'], 'admin': 'true'}),
                    ('users', {'action': 'delete', 'id': self.user(driver, ADMIN)['id']}),
                    ('shares', {'action': 'add', 'name': 'Root', 'path': '/'}),
                    ('shares', {'action': 'update', 'id': share['id'], 'revision': share['revision'], 'rules': 'allow,,,'}),
                    ('shares', {'action': 'index', 'id': share['id'], 'all': 'true'}),
                    ('shares', {'action': 'abort', 'id': share['id']}),
                    ('shares', {'action': 'delete', 'id': share['id']}),
                    ('sites', None), ('sites', {'action': 'update', 'site': 'Default', 'revision': 'x', 'rules': 'allow,,,'}),
                    ('settings', None), ('log', None), ('statistics', None),
                    ('settings', {'action': 'save', 'revision': 'x', 'httpServer.connector.serverPort': '1'}),
                    ('settings', {'action': 'restart'})]
        for area, fields in requests:
            with self.subTest(area=area, fields=fields):
                answer = self.api(finn, f'/api/admin/{area}.zuna', fields)
                self.assertEqual((answer['status'], answer['body']['error']), (403, 'forbidden'))
        self.assertFalse(any(u['name'] == 'evil' for u in self.users(driver)['users']))
        # An administrator's page without the token is refused too.
        status, body, _ = server.request('POST', '/api/admin/users.zuna', {'action': 'add', 'name': 'evil', 'password': 'x'},
                                         cookie=self.session_cookie(driver))
        self.assertEqual((status, json.loads(body)['error']), (403, 'bad-token'))

    def session_cookie(self, driver):
        return '; '.join(f"{c['name']}={c['value']}" for c in driver.get_cookies())

    def test_a_stale_save_is_refused_and_the_record_shown_again(self):
        driver = self.admin()
        self.api(driver, '/api/admin/users.zuna', {'action': 'add', 'name': 'gus', 'password': 'gus-secret'})
        self.click(driver, '.sidebar a', 'Users')
        self.click(driver, 'tr[data-user="gus"] .edit')
        # Another administrator (or the window) saves gus meanwhile.
        gus = self.user(driver, 'gus')
        answer = self.api(driver, '/api/admin/users.zuna', {'action': 'update', 'id': gus['id'], 'revision': gus['revision'],
                                                            'bandwidthEnabled': 'true', 'bandwidthKbps': '64'})
        self.assertEqual(answer['status'], 200)
        again = self.api(driver, '/api/admin/users.zuna', {'action': 'update', 'id': gus['id'], 'revision': gus['revision'],
                                                           'browser': 'true'})
        self.assertEqual((again['status'], again['body']['message']), (409, 'changed by someone else'))
        self.click(driver, 'dialog input[name="browser"]')
        self.click(driver, 'dialog button[type="submit"]')
        self.find(driver, 'dialog .form-error', 'changed by someone else')
        self.assertTrue(self.find(driver, 'dialog input[name="bandwidthEnabled"]').is_selected())
        self.assertEqual(self.find(driver, 'dialog input[name="bandwidthKbps"]').get_attribute('value'), '64')
        self.assertFalse(self.user(driver, 'gus')['browser'])


class T3Shares(AdminCase):
    def test_shares_added_edited_reindexed_and_removed(self):
        driver = self.admin()
        self.api(driver, '/api/admin/users.zuna', {'action': 'add', 'name': 'hana', 'password': 'hana-secret'})
        self.click(driver, '.sidebar a', 'Shares')
        self.click(driver, '.add-share')
        self.type_into(driver, 'dialog input[name="name"]', 'Private')
        self.type_into(driver, 'dialog input[name="path"]', os.path.join(server.dir, 'disk', 'private'))
        self.click(driver, 'dialog button[type="submit"]')
        self.wait(driver, lambda d: self.find(d, 'tr[data-share="Private"] .files').text == '1', 'the new share is not indexed', timeout=60)
        self.wait(driver, lambda d: self.find(d, 'tr[data-share="Private"] .library-counts').text == '1 album\n1 artist',
                  'the new share does not show its album and artist')
        self.screenshot(driver, 'shares-desktop')

        # A rule that denies this machine's address: hana no longer sees Music.
        hana = self.browser()
        self.log_on(hana, 'hana', 'hana-secret')
        self.find(hana, 'main .share .title', 'Music')
        self.click(driver, 'tr[data-share="Music"] .edit')
        self.screenshot(driver, 'share-dialog-desktop')
        self.click(driver, 'dialog .rules-editor > button')
        rule = driver.find_elements(By.CSS_SELECTOR, 'dialog .rule')[-1]
        Select(rule.find_element(By.CSS_SELECTOR, 'select')).select_by_value('deny')
        rule.find_element(By.CSS_SELECTOR, 'input.address').send_keys('127.0.0.*')
        self.click(driver, 'dialog button[type="submit"]')
        self.wait(driver, lambda d: not d.find_elements(By.CSS_SELECTOR, 'dialog'), 'the dialog stays open')
        music = next(s for s in self.shares(driver)['items'] if s['name'] == 'Music')
        self.assertEqual([(r['allowed'], r['address']) for r in music['rules']], [(True, ''), (False, '127.0.0.*')])
        # Watched by default, and the last run's figures are there.
        self.assertTrue(music['watch'])
        self.assertEqual(music['lastRun']['kind'], 'Index All Files')
        self.assertGreater(music['lastRun']['filesFound'], 0)
        self.wait(driver, lambda d: 'Watching' in self.find(d, 'tr[data-share="Music"] .watching').text, 'not shown as watched')
        titles = lambda d: [e.text for e in d.find_elements(By.CSS_SELECTOR, 'main .share .title')]
        hana.refresh()
        self.wait(hana, lambda d: titles(d) == ['Private'], 'the denied address still sees the share')
        self.assertIn("root changed the share 'Music' (access rules) (from 127.0.0.1)", server.server_log())
        bad = self.api(driver, '/api/admin/shares.zuna', {'action': 'update', 'id': music['id'], 'revision': music['revision'],
                                                           'rules': 'allow,,,999.*'})
        self.assertEqual((bad['status'], bad['body']['error']), (400, 'bad-rules'))

        self.click(driver, 'tr[data-share="Music"] .index-all')
        self.wait(driver, lambda d: 'Indexing of \'Music\' completed' in server.server_log().split("started indexing the share 'Music'")[-1],
                  'indexing again does not complete', timeout=120)
        self.click(driver, 'tr[data-share="Private"] .remove')
        driver.switch_to.alert.accept()
        self.wait(driver, lambda d: not d.find_elements(By.CSS_SELECTOR, 'tr[data-share="Private"]'), 'the share is not removed')
        self.assertEqual([s['name'] for s in self.shares(driver)['items']], ['Music'])
        music = self.shares(driver)['items'][0]
        self.assertEqual(self.api(driver, '/api/admin/shares.zuna', {'action': 'update', 'id': music['id'],
                                                                      'revision': music['revision'], 'rules': 'allow,,,'})['status'], 200)
        music = self.shares(driver)['items'][0]
        self.assertEqual(self.api(driver, '/api/admin/shares.zuna', {'action': 'update', 'id': music['id'],
                                                                      'revision': music['revision'], 'watch': 'false'})['status'], 200)
        self.wait(driver, lambda d: self.shares(d)['items'][0]['watching']['state'] == 'off', 'still watched')
        with open(os.path.join(server.home, 'conf', 'shares.xml')) as f:
            self.assertIn('<watch>false</watch>', f.read())


class T4LogAndStatistics(AdminCase):
    def test_the_log_filtered_and_the_statistics_drawn(self):
        for label, size in (('desktop', DESKTOP), ('phone', PHONE)):
            with self.subTest(label):
                driver = self.admin(size)
                driver.get(f'{server.base}/#/admin/log')
                self.find(driver, 'main h1', 'Server log')
                self.type_into(driver, '#log-filter', 'added the user')
                self.wait(driver, lambda d: d.find_elements(By.CSS_SELECTOR, 'table.log .log-message') and all(
                    'added the user' in e.text for e in d.find_elements(By.CSS_SELECTOR, 'table.log .log-message')), 'the filter does not apply')
                messages = [e.text for e in driver.find_elements(By.CSS_SELECTOR, 'table.log .log-message')]
                self.assertIn("root added the user 'dora' (from 127.0.0.1)", messages)
                self.assertLess(messages.index("root added the user 'finn' (from 127.0.0.1)"),
                                messages.index("root added the user 'dora' (from 127.0.0.1)"))  # newest first
                self.screenshot(driver, f'log-{label}')
                warnings = self.api(driver, '/api/admin/log.zuna?level=warning&limit=50')['body']['items']
                self.assertTrue(all(line['level'] == 'warning' for line in warnings))

                driver.get(f'{server.base}/#/admin/statistics')
                self.find(driver, 'main h1', 'Statistics')
                self.assertNotEqual(self.find(driver, 'tr[data-user="dora"] .months-total').text.split(' · ')[1], '0 files')
                self.assertGreater(len(driver.find_elements(By.CSS_SELECTOR, 'svg.chart rect.bar')), 1)
                self.screenshot(driver, f'statistics-{label}')


class T5OwnAccount(AdminCase):
    def test_a_user_changes_the_password_and_ends_an_own_session(self):
        other = self.browser()
        self.log_on(other, 'finn', 'finn-secret')
        driver = self.browser()
        self.log_on(driver, 'finn', 'finn-secret', '#/account')
        self.find(driver, 'main h1', 'Password and sessions')
        self.type_into(driver, 'input[name="old"]', 'not my password')
        self.type_into(driver, 'input[name="password"]', 'finn-second-secret')
        self.type_into(driver, 'input[name="again"]', 'finn-second-secret')
        self.click(driver, '.password-form button[type="submit"]')
        self.find(driver, '.password-form .form-error', 'current password is wrong')
        self.type_into(driver, 'input[name="old"]', 'finn-secret')
        self.type_into(driver, 'input[name="password"]', 'finn-second-secret')
        self.type_into(driver, 'input[name="again"]', 'finn-second-secret')
        self.click(driver, '.password-form button[type="submit"]')
        self.find(driver, 'main p.sub', 'Your password is changed.')
        self.assertIn('finn changed their own password (from 127.0.0.1)', server.server_log())
        self.assertNotIn('finn-second-secret', server.server_log())

        theirs = next(s['id'] for s in self.api(other, '/api/me.zuna')['body']['sessions'] if s['current'])
        self.click(driver, f'table.own-sessions tr[data-session="{theirs}"] .end-session')
        self.find(driver, 'main p.sub', 'The session is ended.')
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
        self.wait(other, follow_a_link, 'the ended session still works')
        self.log_on(other, 'finn', 'finn-second-secret')
        # Somebody else's session is no business of finn's.
        root = self.admin()
        mine = next(s['id'] for s in self.api(root, '/api/me.zuna')['body']['sessions'] if s['current'])
        answer = self.api(other, '/api/account.zuna', {'action': 'endSession', 'id': mine})
        self.assertEqual(answer['status'], 404)

    def test_an_app_password_logs_an_app_on_until_revoked(self):
        driver = self.admin()
        driver.get(f'{server.base}/#/account')
        self.find(driver, 'main h2', 'App passwords')
        self.type_into(driver, '.app-secret-form input[name="name"]', 'Phone')
        self.click(driver, '.app-secret-form button[type="submit"]')
        secret = self.find(driver, '.new-secret code.secret-value').text
        self.find(driver, 'table.app-secrets tbody tr td', 'Phone')
        self.screenshot(driver, 'app-passwords')
        self.assertNotIn(secret, server.server_log())

        def ping():
            salt = 'c0ffee'
            query = urllib.parse.urlencode({'u': ADMIN, 't': hashlib.md5((secret + salt).encode()).hexdigest(), 's': salt,
                                            'v': '1.16.1', 'c': 'phone', 'f': 'json'})
            connection = http.client.HTTPConnection('127.0.0.1', server.port, timeout=10)
            connection.request('GET', '/rest/ping.view?' + query)
            return json.loads(connection.getresponse().read())['subsonic-response']

        self.assertEqual(ping()['status'], 'ok')
        self.click(driver, 'table.app-secrets .revoke-secret')
        self.find(driver, 'main p.sub', 'is revoked')
        self.assertEqual(ping()['error']['code'], 40)


class T6Sites(AdminCase):
    def test_a_deny_rule_added_on_the_page_refuses_a_user(self):
        driver = self.admin()
        self.assertEqual(self.api(driver, '/api/admin/users.zuna', {'action': 'add', 'name': 'sitevisitor', 'password': 'sitevisitor-secret'})['status'], 200)
        driver.get(f'{server.base}/#/admin/sites')
        form = 'form.site[data-site="Default"]'
        self.find(driver, f'{form} legend', 'Default')
        self.click(driver, f'{form} button', 'Add a rule')
        rule = self.find(driver, f'{form} li.rule:last-child')
        Select(rule.find_element(By.CSS_SELECTOR, 'select[aria-label="Allow or deny"]')).select_by_value('deny')
        Select(rule.find_element(By.CSS_SELECTOR, 'select[aria-label="Who"]')).select_by_visible_text('User sitevisitor')
        self.click(driver, f'{form} button[type="submit"]')
        self.find(driver, 'main p.sub', 'Saved the rules of Default.')
        self.screenshot(driver, 'sites-desktop')
        self.assertIn("root changed the access rules of the site 'Default' (from 127.0.0.1)", server.server_log())
        status = server.request('POST', '/auth/', {'auth_username': 'sitevisitor', 'auth_password': 'sitevisitor-secret', 'auth_target': '/'})[0]
        self.assertEqual(status, 403)

        site = next(s for s in self.api(driver, '/api/admin/sites.zuna')['body']['sites'] if s['name'] == 'Default')
        for fields, expected in [({'revision': 'stale', 'rules': 'allow,,,'}, (409, 'stale')),
                                 ({'revision': site['revision'], 'rules': 'deny,,,127.0.0.1'}, (400, 'locks-you-out')),
                                 ({'revision': site['revision'], 'rules': 'allow,nobody,,'}, (400, 'bad-rules'))]:
            with self.subTest(fields=fields):
                answer = self.api(driver, '/api/admin/sites.zuna', {'action': 'update', 'site': 'Default', **fields})
                self.assertEqual((answer['status'], answer['body']['error']), expected)
        answer = self.api(driver, '/api/admin/sites.zuna', {'action': 'update', 'site': 'Default',
                                                            'revision': site['revision'], 'rules': 'allow,,,'})
        self.assertEqual(answer['status'], 200)


class T7Restart(AdminCase):
    def test_a_new_port_acts_after_the_restart(self):
        driver = self.admin()
        driver.get(f'{server.base}/#/admin/settings')
        self.find(driver, 'main h1', 'Settings')
        self.screenshot(driver, 'settings-desktop')
        port = free_port()
        self.type_into(driver, 'input[name="httpServer.connector.serverPort"]', str(port))
        self.type_into(driver, 'input[name="pictureCache.maxSize"]', '64')
        self.click(driver, '.settings-form button[type="submit"]')
        self.find(driver, 'main p.sub', 'Restart the server')
        items = self.api(driver, '/api/admin/settings.zuna')['body']['items']
        self.assertEqual(next(i['value'] for i in items if i['key'] == 'pictureCache.maxSize'), '64')
        old = server.port
        self.click(driver, 'button.restart')
        self.wait(driver, lambda d: d.current_url.startswith(f'http://127.0.0.1:{port}/') and '/logon.zuna' in d.current_url,
                  'the page does not move to the new port', timeout=30)
        server.port = port
        self.assertEqual(server.request('GET', '/_public/setup.zuna')[0], 404)
        with self.assertRaises(OSError):
            socket.create_connection(('127.0.0.1', old), timeout=2).close()
        self.assertIn('root restarted the server (from 127.0.0.1)', server.server_log())


class T8Screenshots(AdminCase):
    def assert_fits(self, driver, container=None):
        """Nothing sticks out of the container's content box (a dialog), or out of the page's width."""
        outside = driver.execute_script("""
            const box = arguments[0] ? document.querySelector(arguments[0]) : document.documentElement;
            const rect = box.getBoundingClientRect(), style = getComputedStyle(box);
            const left = arguments[0] ? rect.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft) : 0;
            const right = arguments[0] ? rect.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight)
                                       : document.documentElement.clientWidth;
            const scrolled = (e) => { for (let p = e.parentElement; p && p !== box; p = p.parentElement)
                                        if (/auto|scroll/.test(getComputedStyle(p).overflowX)) return true; return false; };
            return [...box.querySelectorAll('*')].filter((e) => {
              const r = e.getBoundingClientRect();
              return r.width > 0 && (r.right > right + 0.5 || r.left < left - 0.5) && !scrolled(e);
            }).slice(0, 5).map((e) => `${e.tagName.toLowerCase()}.${e.className} ${e.textContent.slice(0, 30)}`);""", container)
        self.assertEqual(outside, [])

    def test_phone_screenshots(self):
        driver = self.admin(PHONE)
        driver.get(f'{server.base}/#/admin/users')
        self.find(driver, 'tr[data-user="root"]')
        self.assert_fits(driver)
        # The navigation strip shows where the page is, though its item lies beyond the strip's edge.
        self.assertTrue(driver.execute_script("""
            const strip = document.querySelector('.sidebar').getBoundingClientRect();
            const item = document.querySelector('.sidebar a[aria-current]').getBoundingClientRect();
            return item.left >= strip.left && item.right <= strip.right;"""))
        self.screenshot(driver, 'users-phone')
        self.click(driver, 'tr[data-user="root"] .edit')
        self.find(driver, 'dialog input[name="name"]')
        self.assert_fits(driver, 'dialog')
        self.screenshot(driver, 'user-dialog-phone')
        # Closed as a user would: Cancel, then Escape.
        self.click(driver, 'dialog button', 'Cancel')
        self.wait(driver, lambda d: not d.find_elements(By.CSS_SELECTOR, 'dialog'), 'Cancel does not close the dialog')
        self.click(driver, '.add-group')
        self.find(driver, 'dialog input[name="quotaMegabytes"]')
        self.assert_fits(driver, 'dialog')
        self.screenshot(driver, 'group-dialog-phone')
        self.find(driver, 'dialog input[name="name"]').send_keys(Keys.ESCAPE)
        self.wait(driver, lambda d: not d.find_elements(By.CSS_SELECTOR, 'dialog'), 'Escape does not close the dialog')

        self.click(driver, '.sidebar a', 'Shares')
        self.find(driver, 'tr[data-share="Music"]')
        self.assert_fits(driver)
        self.screenshot(driver, 'shares-phone')
        self.click(driver, 'tr[data-share="Music"] .edit')
        self.click(driver, 'dialog .add-rule')
        self.click(driver, 'dialog .browse')
        self.find(driver, 'dialog .folder-entry')
        self.assert_fits(driver, 'dialog')
        self.screenshot(driver, 'share-dialog-phone')
        driver.execute_script("document.querySelector('dialog .add-rule').scrollIntoView({block: 'end'})")
        self.screenshot(driver, 'share-dialog-rules-phone')
        # Going back leaves the dialog behind with the page that opened it.
        driver.back()
        self.wait(driver, lambda d: 'admin/users' in d.current_url and not d.find_elements(By.CSS_SELECTOR, 'dialog'),
                  'the dialog stays open over another page')

        for page, ready, name in (('admin/sites', 'form.site li.rule', 'sites-phone'),
                                  ('admin/settings', '.settings-form input', 'settings-phone'),
                                  ('account', 'table.own-sessions tbody tr', 'account-phone')):
            driver.get(f'{server.base}/#/{page}')
            self.find(driver, ready)
            self.assert_fits(driver)
            self.screenshot(driver, name)


class T9KillAfterAChange(AdminCase):
    def test_a_change_survives_kill_9_one_second_later(self):
        driver = self.admin()
        answer = self.api(driver, '/api/admin/users.zuna', {'action': 'add', 'name': 'ivy', 'password': 'ivy-secret',
                                                            'bandwidthEnabled': 'true', 'bandwidthKbps': '77'})
        self.assertEqual(answer['status'], 200)
        music = next(s for s in self.shares(driver)['items'] if s['name'] == 'Music')
        answer = self.api(driver, '/api/admin/shares.zuna', {'action': 'update', 'id': music['id'], 'revision': music['revision'],
                                                             'name': 'Records'})
        self.assertEqual(answer['status'], 200)
        time.sleep(1)
        server.kill()
        server.start()
        self.assertEqual(server.request('GET', '/_public/setup.zuna')[0], 404)
        ivy = self.browser()
        self.log_on(ivy, 'ivy', 'ivy-secret')
        me = self.api(ivy, '/api/me.zuna')['body']
        self.assertEqual(me['bandwidth'], {'enabled': True, 'kbps': 77})
        self.find(ivy, 'main .share .title', 'Records')


if __name__ == '__main__':
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    ZUNACAST, MAKE_LIBRARY, SCREENSHOTS = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0], '-v'] + sys.argv[4:])
