"""Headless Chromium for the browser tests, kept on loopback.

Chromium calls its vendor's services on its own (component updates, field trials, sync, safe
browsing lists, ...). Those are switched off, every host name except the test server's address
resolves to nothing, and anything that still tries to leave goes to a proxy port on loopback
where nothing listens.
"""
import os
import shutil
import socket
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = shutil.which('chromium') or '/usr/bin/chromium'
CHROMEDRIVER = shutil.which('chromedriver') or '/usr/bin/chromedriver'


def closed_loopback_port():
    """A loopback port on which nothing listens (bound once to pick it, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def chromium_arguments(server_host, width, height, profile_dir, proxy_port):
    return [
        '--headless=new',
        '--no-sandbox',  # the tests may run as root
        '--disable-gpu',
        '--disable-dev-shm-usage',
        f'--window-size={width},{height}',
        f'--user-data-dir={profile_dir}',
        '--no-first-run',
        '--no-default-browser-check',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-field-trial-config',
        '--disable-default-apps',
        '--disable-extensions',
        '--disable-domain-reliability',
        '--disable-client-side-phishing-detection',
        '--disable-breakpad',
        '--disable-crash-reporter',
        '--no-pings',
        '--metrics-recording-only',
        '--password-store=basic',
        '--use-mock-keychain',
        '--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication,'
        'CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions,PrivacySandboxSettings4',
        # Every name but the server's own address resolves to nothing ...
        f'--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE {server_host}',
        # ... and whatever still tries to leave meets a closed loopback port.
        f'--proxy-server=http://127.0.0.1:{proxy_port}',
        f'--proxy-bypass-list={server_host}',
        '--autoplay-policy=no-user-gesture-required',
        '--force-color-profile=srgb',
        '--hide-scrollbars',
        '--lang=en-US',
    ]


class Browser:
    """One Chromium with its own throw-away profile."""

    def __init__(self, server_host='127.0.0.1', width=1280, height=800, dark=False):
        self.profile = tempfile.mkdtemp(prefix='zuna-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in chromium_arguments(server_host, width, height, self.profile, closed_loopback_port()):
            options.add_argument(argument)
        if dark:
            options.add_argument('--force-dark-mode')
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        service = Service(executable_path=CHROMEDRIVER, log_output=os.devnull) if _service_takes_log_output() \
            else Service(executable_path=CHROMEDRIVER)
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)
        self.set_size(width, height)

    def set_size(self, width, height):
        """Makes the page's viewport (not the window) width x height."""
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 600,
        })

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def _service_takes_log_output():
    import inspect
    return 'log_output' in inspect.signature(Service.__init__).parameters
