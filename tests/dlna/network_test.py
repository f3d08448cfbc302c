#!/usr/bin/env python3
"""The network media server as devices meet it, with Debian's own UPnP tools as the devices.

Runs inside a network namespace it makes (unshare -n, as root) whose loopback carries multicast, so
nothing leaves the machine: gssdp-discover finds the server, a GUPnP/GUPnP-AV control point browses
to a track through Folders and through Artists and reads its DIDL-Lite, fetches the track with a
range and its picture, and hears SystemUpdateID change after a file is added; the SOAP faults,
paging, search and subscriptions hold; an address outside the network rule gets no answer; and
gupnp-av-cp under Xvfb walks the tree for a screenshot (SCREENSHOT_DIR/dlna-gupnp-av-cp.png).

Usage: network_test.py ZUNACAST MAKE_LIBRARY SCREENSHOT_DIR
Exit code 77 (skipped) where a network namespace cannot be made.
"""

import glob
import json
import http.client
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

ZUNACAST, MAKE_LIBRARY, SCREENSHOTS = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
OUTSIDE = '10.77.0.1'  # an address of the namespace's loopback that the network rule leaves out
SKIPPED = 77
CD = 'urn:schemas-upnp-org:service:ContentDirectory:1'
CM = 'urn:schemas-upnp-org:service:ConnectionManager:1'
DIDL_NS = {'d': 'urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/', 'dc': 'http://purl.org/dc/elements/1.1/',
           'upnp': 'urn:schemas-upnp-org:metadata-1-0/upnp/'}


def enter_namespace():
    """Re-runs this script inside a new network namespace; returns only when already inside."""
    if os.environ.get('ZUNA_DLNA_NETNS') == '1':
        for command in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'link', 'set', 'lo', 'multicast', 'on'],
                        ['ip', 'route', 'add', '239.0.0.0/8', 'dev', 'lo'],
                        ['ip', 'addr', 'add', OUTSIDE + '/32', 'dev', 'lo']):
            subprocess.run(command, check=True)
        return
    if shutil.which('unshare') is None or shutil.which('ip') is None:
        print('SKIPPED: unshare or ip is missing, so no network namespace can be made')
        sys.exit(SKIPPED)
    probe = subprocess.run(['unshare', '-n', 'true'], capture_output=True, text=True)
    if probe.returncode != 0:
        print('SKIPPED: a network namespace cannot be made here (unshare -n needs root): ' + probe.stderr.strip())
        sys.exit(SKIPPED)
    environment = dict(os.environ, ZUNA_DLNA_NETNS='1')
    sys.exit(subprocess.run(['unshare', '-n', sys.executable] + sys.argv, env=environment).returncode)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Server:
    """The real server over a temporary home with the browser tests' generated library."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='zuna-dlna-')
        self.home = os.path.join(self.dir, 'home')
        self.music = os.path.join(self.dir, 'music')
        subprocess.run([MAKE_LIBRARY, self.music, os.path.join(self.dir, 'private'), '3'], check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
        for name in ('alice', 'tv'):
            args = [ZUNACAST, '--home', self.home, '--add-user', name] + (['--admin'] if name == 'alice' else [])
            subprocess.run(args, input='secret-' + name + '\n', text=True, check=True, stdout=subprocess.DEVNULL,
                           timeout=60)
        subprocess.run([ZUNACAST, '--home', self.home, '--add-share', 'Music', self.music, '--everyone'], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        self.port = free_port()
        with open(os.path.join(self.home, 'conf', 'server.xml'), 'w') as f:
            f.write('<server><httpServer><connector><serverAddress>0.0.0.0</serverAddress>'
                    f'<serverPort>{self.port}</serverPort></connector></httpServer>'
                    '<dlna><enabled>true</enabled><account>tv</account><friendlyName>Test Library</friendlyName>'
                    '<networks>127.0.0.0/8</networks></dlna></server>')
        self.out = open(os.path.join(self.dir, 'server.out'), 'w')
        self.process = subprocess.Popen([ZUNACAST, '--headless', '--home', self.home], stdout=self.out,
                                        stderr=subprocess.STDOUT, cwd=self.dir)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if "Indexing of 'Music' completed" in self.log() and 'Network media server' in self.log():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.stop()
        raise RuntimeError('the server did not get ready:\n' + self.log())

    def log(self):
        text = ''
        for path in sorted(glob.glob(os.path.join(self.home, 'logs', 'server-*.log'))):
            with open(path, errors='replace') as f:
                text += f.read()
        return text

    def uuid(self):
        with open(os.path.join(self.home, 'conf', 'mediaserver-uuid')) as f:
            return f.read().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


server = None


def setUpModule():
    global server
    server = Server()


def tearDownModule():
    if server:
        server.stop()


def access_log():
    text = ''
    for path in sorted(glob.glob(os.path.join(server.home, 'logs', 'access-*.log'))):
        with open(path, errors='replace') as f:
            text += f.read()
    return text


def request(method, path, body=None, headers=None, source=None):
    connection = http.client.HTTPConnection('127.0.0.1', server.port, timeout=10,
                                            source_address=(source, 0) if source else None)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict((k.lower(), v) for k, v in response.getheaders()), response.read()
    finally:
        connection.close()


def soap(service, action, arguments, path=None):
    inner = ''.join(f'<{name}>{value}</{name}>' for name, value in arguments)
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service}">{inner}</u:{action}></s:Body></s:Envelope>')
    name = 'ContentDirectory' if service == CD else 'ConnectionManager'
    status, _, data = request('POST', path or f'/upnp/control/{name}', body.encode(),
                              {'Content-Type': 'text/xml; charset="utf-8"', 'SOAPACTION': f'"{service}#{action}"'})
    root = ET.fromstring(data)
    answer = root.find('.//{%s}%sResponse' % (service, action))
    if answer is not None:
        return status, {child.tag: child.text or '' for child in answer}
    code = root.find('.//{urn:schemas-upnp-org:control-1-0}errorCode')
    return status, {'errorCode': code.text if code is not None else None}


def browse(object_id, flag='BrowseDirectChildren', start=0, count=0, filter='*', sort=''):
    status, out = soap(CD, 'Browse', [('ObjectID', object_id), ('BrowseFlag', flag), ('Filter', filter),
                                      ('StartingIndex', start), ('RequestedCount', count), ('SortCriteria', sort)])
    return status, out


def entries(result):
    root = ET.fromstring(result)
    return [(e.tag.split('}')[1], e.get('id'), e.findtext('dc:title', namespaces=DIDL_NS), e) for e in root]


class Discovery(unittest.TestCase):
    def test_gssdp_discover_finds_the_server(self):
        run = subprocess.run(['gssdp-discover', '-i', 'lo', '-n', '3', '-t', 'urn:schemas-upnp-org:device:MediaServer:1'],
                             capture_output=True, text=True, timeout=30)
        self.assertIn('uuid:' + server.uuid(), run.stdout, run.stdout + run.stderr)
        self.assertIn(f':{server.port}/upnp/description.xml', run.stdout)

    def test_search_from_outside_the_rule_gets_no_answer(self):
        def search(source):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((source, 0))
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'))
                s.settimeout(2.5)
                s.sendto(b'M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: "ssdp:discover"\r\n'
                         b'MX: 1\r\nST: upnp:rootdevice\r\n\r\n', ('239.255.255.250', 1900))
                try:
                    return s.recv(4096).decode()
                except socket.timeout:
                    return None
        answer = search('127.0.0.1')
        self.assertIsNotNone(answer)
        self.assertIn('USN: uuid:' + server.uuid() + '::upnp:rootdevice', answer)
        self.assertIsNone(search(OUTSIDE))
        status, _, _ = request('GET', '/upnp/description.xml', source=OUTSIDE)
        self.assertEqual(status, 403)
        self.assertEqual(request('GET', '/upnp/description.xml')[0], 200)


class ControlPoint(unittest.TestCase):
    """Debian's GUPnP and GUPnP-AV libraries, as a device's software would use them."""

    @classmethod
    def setUpClass(cls):
        import gi
        gi.require_version('GUPnP', '1.6')
        gi.require_version('GUPnPAV', '1.0')
        from gi.repository import GLib, GObject, GUPnP, GUPnPAV
        cls.GLib, cls.GObject, cls.GUPnPAV = GLib, GObject, GUPnPAV
        cls.context = GUPnP.Context.new('lo', 0)
        cls.control_point = GUPnP.ControlPoint.new(cls.context, 'urn:schemas-upnp-org:device:MediaServer:1')
        found = []
        loop = GLib.MainLoop()

        def available(_, proxy):
            if proxy.get_udn() == 'uuid:' + server.uuid():
                found.append(proxy)
                loop.quit()
        cls.control_point.connect('device-proxy-available', available)
        cls.control_point.set_active(True)
        GLib.timeout_add_seconds(15, loop.quit)
        loop.run()
        if not found:
            raise AssertionError('the control point did not find the server')
        cls.device = found[0]
        cls.directory = cls.device.get_service(CD)

    def value(self, kind, value):
        v = self.GObject.Value()
        v.init(kind)
        v.set_value(value)
        return v

    def browse(self, object_id, flag='BrowseDirectChildren'):
        GObject = self.GObject
        action = self.GUPnP_action('Browse', ['ObjectID', 'BrowseFlag', 'Filter', 'StartingIndex', 'RequestedCount',
                                              'SortCriteria'],
                                   [self.value(GObject.TYPE_STRING, object_id), self.value(GObject.TYPE_STRING, flag),
                                    self.value(GObject.TYPE_STRING, '*'), self.value(GObject.TYPE_UINT, 0),
                                    self.value(GObject.TYPE_UINT, 0), self.value(GObject.TYPE_STRING, '')])
        self.directory.call_action(action, None)
        ok, values = action.get_result_list(['Result', 'NumberReturned', 'TotalMatches'],
                                            [GObject.TYPE_STRING, GObject.TYPE_UINT, GObject.TYPE_UINT])
        self.assertTrue(ok)
        objects = []
        parser = self.GUPnPAV.DIDLLiteParser()
        parser.connect('object-available', lambda _, o: objects.append(o))
        parser.parse_didl(values[0])
        self.assertEqual(len(objects), values[1])
        return objects

    def GUPnP_action(self, name, names, values):
        from gi.repository import GUPnP
        return GUPnP.ServiceProxyAction.new_from_list(name, names, values)

    def child(self, objects, title):
        for o in objects:
            if o.get_title() == title:
                return o
        self.fail(f'no "{title}" among {[o.get_title() for o in objects]}')

    def check_track(self, track):
        self.assertEqual(track.get_title(), 'Departure')
        self.assertEqual(track.get_upnp_class(), 'object.item.audioItem.musicTrack')
        self.assertEqual(track.get_artist(), 'Aurora Lane')
        self.assertEqual(track.get_album(), 'Night Trains')
        self.assertEqual(track.get_genre(), 'Electronic')
        self.assertEqual(track.get_track_number(), 1)
        self.assertIn('size=160', track.get_album_art())
        (res,) = track.get_resources()
        self.assertTrue(res.get_protocol_info().to_string().startswith('http-get:*:audio/mpeg:DLNA.ORG_PN=MP3'))
        self.assertGreater(res.get_size64(), 10000)
        self.assertIn(res.get_duration(), (11, 12))
        self.assertGreater(res.get_bitrate(), 0)
        self.assertEqual(res.get_sample_freq(), 44100)
        self.assertIn(res.get_audio_channels(), (1, 2))
        return res

    def test_browse_to_a_track_through_folders_and_artists(self):
        root = self.browse('0')
        music = self.child(root, 'Music')
        top = self.browse(music.get_id())
        self.assertEqual([o.get_title() for o in top], ['Folders', 'Artists', 'Albums', 'Genres', 'Years', 'Playlists'])

        share = self.child(self.browse(self.child(top, 'Folders').get_id()), 'Music')
        artist_folder = self.child(self.browse(share.get_id()), 'Aurora Lane')
        album_folder = self.child(self.browse(artist_folder.get_id()), 'Night Trains')
        by_folder = self.child(self.browse(album_folder.get_id()), 'Departure')
        self.check_track(by_folder)
        self.assertEqual(by_folder.get_parent_id(), album_folder.get_id())

        artist = self.child(self.browse(self.child(top, 'Artists').get_id()), 'Aurora Lane')
        self.assertEqual(artist.get_upnp_class(), 'object.container.person.musicArtist')
        album = self.child(self.browse(artist.get_id()), 'Night Trains')
        self.assertEqual(album.get_upnp_class(), 'object.container.album.musicAlbum')
        tracks = self.browse(album.get_id())
        self.assertEqual([t.get_title() for t in tracks], ['Departure', 'Signal Box', 'Sleeper Car', 'Arrival'])
        res = self.check_track(tracks[0])

        # The same object read on its own.
        (again,) = self.browse(tracks[0].get_id(), 'BrowseMetadata')
        self.assertEqual(again.get_title(), 'Departure')
        self.assertEqual(again.get_parent_id(), album.get_id())

        # The track with a range, as players seek, and its picture at 160 pixels and as it is.
        url = urllib.parse.urlsplit(res.get_uri())
        self.assertEqual(url.port, server.port)
        status, headers, body = request('GET', url.path, headers={'Range': 'bytes=100-199',
                                                                  'getcontentFeatures.dlna.org': '1'})
        self.assertEqual(status, 206)
        self.assertEqual(len(body), 100)
        with open(os.path.join(server.music, 'Aurora Lane', 'Night Trains', '01 Departure.mp3'), 'rb') as f:
            self.assertEqual(body, f.read()[100:200])
        self.assertEqual(headers.get('transfermode.dlna.org'), 'Streaming')
        self.assertTrue(headers.get('contentfeatures.dlna.org', '').startswith('DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;'))
        status, headers, _ = request('HEAD', url.path)
        self.assertEqual((status, headers.get('content-length')), (200, str(res.get_size64())))

        art = urllib.parse.urlsplit(tracks[0].get_album_art())
        status, headers, picture = request('GET', art.path + '?' + art.query)
        self.assertEqual(status, 200, art)
        self.assertIn(headers['content-type'], ('image/jpeg', 'image/png'))
        width, height = picture_size(picture)
        self.assertLessEqual(max(width, height), 160)
        status, headers, original = request('GET', art.path)
        self.assertEqual((status, headers['content-type']), (200, 'image/png'))
        self.assertEqual(original[:8], b'\x89PNG\r\n\x1a\n')


    def test_notify_arrives_when_the_library_changes(self):
        """The control point's own subscription: the first value at once, a new one after a file is added."""
        GLib = self.GLib
        values = []
        loop = GLib.MainLoop()

        def changed(_, variable, value):
            values.append(value)
            loop.quit()
        self.assertTrue(self.directory.add_notify('SystemUpdateID', self.GObject.TYPE_UINT, changed))
        self.directory.set_subscribed(True)
        try:
            timer = GLib.timeout_add_seconds(10, loop.quit)
            loop.run()
            GLib.source_remove(timer)
            self.assertEqual(len(values), 1, 'no first notice')
            first = values[0]
            source = os.path.join(server.music, 'Aurora Lane', 'Night Trains', '01 Departure.mp3')
            shutil.copy(source, os.path.join(server.music, 'Aurora Lane', 'Night Trains', '05 Encore.mp3'))
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and (len(values) < 2 or values[-1] == first):
                timer = GLib.timeout_add_seconds(5, loop.quit)
                loop.run()
                GLib.source_remove(timer)
            self.assertGreater(len(values), 1, 'no notice after the file was added')
            self.assertNotEqual(values[-1], first)
            _, out = soap(CD, 'GetSystemUpdateID', [])
            self.assertEqual(int(out['Id']), values[-1])
        finally:
            self.directory.set_subscribed(False)


def picture_size(data):
    if data[:8] == b'\x89PNG\r\n\x1a\n':
        return struct.unpack('>II', data[16:24])
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack('>H', data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack('>HH', data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError('not a picture')


class X11:
    """Just enough of Xlib and XTest (through ctypes) to size a window, press keys and save the screen."""

    def __init__(self, display):
        import ctypes
        import ctypes.util
        self.c = ctypes
        self.x = ctypes.CDLL(ctypes.util.find_library('X11'))
        self.xtst = ctypes.CDLL(ctypes.util.find_library('Xtst'))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
            [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
        self.x.XMoveResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                             ctypes.c_uint]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError('cannot open the display')
        self.root = self.x.XDefaultRootWindow(self.display)

    def largest_window(self):
        c = self.c
        root, parent, count = c.c_ulong(), c.c_ulong(), c.c_uint()
        children = c.POINTER(c.c_ulong)()
        self.x.XQueryTree(self.display, self.root, c.byref(root), c.byref(parent), c.byref(children), c.byref(count))
        best, area = None, 0
        for i in range(count.value):
            x, y, w, h, border, depth = c.c_int(), c.c_int(), c.c_uint(), c.c_uint(), c.c_uint(), c.c_uint()
            self.x.XGetGeometry(self.display, children[i], c.byref(root), c.byref(x), c.byref(y), c.byref(w), c.byref(h),
                                c.byref(border), c.byref(depth))
            if w.value * h.value > area:
                best, area = children[i], w.value * h.value
        return best, area

    def resize(self, window, width, height):
        self.x.XMoveResizeWindow(self.display, window, 0, 0, width, height)
        self.x.XSync(self.display, 0)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x.XSync(self.display, 0)

    def key(self, name):
        code = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x.XSync(self.display, 0)

    def save_png(self, path, width, height):
        c = self.c

        class XImage(c.Structure):
            _fields_ = [('width', c.c_int), ('height', c.c_int), ('xoffset', c.c_int), ('format', c.c_int),
                        ('data', c.POINTER(c.c_ubyte)), ('byte_order', c.c_int), ('bitmap_unit', c.c_int),
                        ('bitmap_bit_order', c.c_int), ('bitmap_pad', c.c_int), ('depth', c.c_int),
                        ('bytes_per_line', c.c_int), ('bits_per_pixel', c.c_int)]
        self.x.XGetImage.restype = c.POINTER(XImage)
        self.x.XGetImage.argtypes = [c.c_void_p, c.c_ulong, c.c_int, c.c_int, c.c_uint, c.c_uint, c.c_ulong, c.c_int]
        image = self.x.XGetImage(self.display, self.root, 0, 0, width, height, 0xffffffff, 2).contents
        raw = c.string_at(image.data, image.bytes_per_line * height)
        rows = bytearray()
        for y in range(height):
            line = raw[y * image.bytes_per_line:y * image.bytes_per_line + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX to RGB
            rows += b'\0' + rgb

        def chunk(kind, data):
            return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
        with open(path, 'wb') as f:
            f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
                    chunk(b'IDAT', zlib.compress(bytes(rows))) + chunk(b'IEND', b''))


class Window(unittest.TestCase):
    """Debian's gupnp-av-cp under Xvfb, walking the server's tree as a person would with the keyboard."""

    def test_gupnp_av_cp_shows_the_tree(self):
        for program in ('Xvfb', 'gupnp-av-cp'):
            if shutil.which(program) is None:
                self.skipTest(program + ' is not installed')
        display, width, height = ':77', 900, 640
        xvfb = subprocess.Popen(['Xvfb', display, '-screen', '0', f'{width}x{height}x24', '-nolisten', 'tcp'],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        player = None
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists('/tmp/.X11-unix/X77') and time.monotonic() < deadline:
                time.sleep(0.1)
            environment = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE='1', GTK_THEME='Adwaita')
            player = subprocess.Popen(['gupnp-av-cp', '-i', 'lo'], env=environment, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            x = X11(display)
            deadline = time.monotonic() + 20
            window, area = x.largest_window()
            while area < 10000 and time.monotonic() < deadline:
                time.sleep(0.2)
                window, area = x.largest_window()
            self.assertGreater(area, 10000, 'gupnp-av-cp opened no window')
            x.resize(window, width, height)
            def browsed():
                return access_log().count('POST /upnp/control/ContentDirectory')

            def wait_for_browse(after, seconds):
                deadline = time.monotonic() + seconds
                while browsed() <= after and time.monotonic() < deadline:
                    time.sleep(0.1)
                time.sleep(0.6)  # the answer drawn
                return browsed()
            before = browsed()
            count = wait_for_browse(before, 20)  # the control point found the server and read its root
            self.assertGreater(count, before, 'gupnp-av-cp did not browse the server')
            x.click(90, 37)  # the server's row, the first of the tree
            # Music, then Artists, the second artist (Aurora Lane) and its first album, each opened once loaded.
            for keys in (['KP_Add'], ['Down', 'KP_Add'], ['Down', 'Down', 'KP_Add'], ['Down', 'Down', 'KP_Add'],
                         ['Down', 'KP_Add']):
                for name in keys:
                    x.key(name)
                opened = wait_for_browse(count, 10)
                if opened == count:
                    # A busy machine may take the key before the row is drawn: opening it again is harmless.
                    x.key('KP_Add')
                    opened = wait_for_browse(count, 10)
                count = opened
            path = os.path.join(SCREENSHOTS, 'dlna-gupnp-av-cp.png')
            os.makedirs(SCREENSHOTS, exist_ok=True)
            x.save_png(path, width, height)
            self.assertGreaterEqual(browsed() - before, 5)
        finally:
            if player:
                player.terminate()
                player.wait(timeout=10)
            xvfb.terminate()
            xvfb.wait(timeout=10)


class Control(unittest.TestCase):
    """The control calls at the HTTP level: paging, filters, faults, bounds."""

    def test_paging_and_totals(self):
        status, out = browse('music/folders')
        share = entries(out['Result'])[0][1]
        status, out = browse(share)
        self.assertEqual(status, 200)
        total = int(out['TotalMatches'])
        self.assertGreaterEqual(total, 4)
        names = [e[2] for e in entries(out['Result'])]
        status, page = browse(share, start=1, count=2)
        self.assertEqual((page['NumberReturned'], page['TotalMatches']), ('2', str(total)))
        self.assertEqual([e[2] for e in entries(page['Result'])], names[1:3])
        status, page = browse(share, start=total + 5, count=2)
        self.assertEqual((status, page['NumberReturned'], page['TotalMatches']), (200, '0', str(total)))
        status, page = browse('music/artists', sort='-dc:title')
        status, ascending = browse('music/artists')
        self.assertEqual([e[2] for e in entries(page['Result'])], [e[2] for e in entries(ascending['Result'])][::-1])

    def test_pictures_in_folders_are_photos(self):
        _, out = browse('music/folders')
        share = entries(out['Result'])[0][1]
        _, out = browse(share)
        folder = next(e for e in entries(out['Result']) if e[2] == 'Field Recordings')
        _, out = browse(folder[1])
        kind, _, title, element = next(e for e in entries(out['Result']) if e[2] == 'cover')
        self.assertEqual(element.findtext('upnp:class', namespaces=DIDL_NS), 'object.item.imageItem.photo')
        res = element.find('d:res', DIDL_NS)
        self.assertTrue(res.get('protocolInfo').startswith('http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;'))
        status, headers, body = request('GET', urllib.parse.urlsplit(res.text).path)
        self.assertEqual((status, headers.get('transfermode.dlna.org')), (200, 'Interactive'))
        self.assertEqual(len(body), int(res.get('size')))

    def test_filter_leaves_out_what_was_not_asked_for(self):
        _, albums = browse('music/albums')
        album = next(e for e in entries(albums['Result']) if e[2] == 'Night Trains')
        _, out = browse(album[1], filter='dc:title,res,res@duration')
        item = entries(out['Result'])[0][3]
        self.assertIsNone(item.find('upnp:album', DIDL_NS))
        self.assertIsNone(item.find('upnp:albumArtURI', DIDL_NS))
        res = item.find('d:res', DIDL_NS)
        self.assertEqual(set(res.attrib), {'protocolInfo', 'duration'})
        self.assertRegex(res.get('duration'), r'^0:00:1[12]\.\d{3}$')  # 12 s of MP3 frames

    def test_faults(self):
        cases = [
            (dict(object_id='music/albums/999999'), '701'),
            (dict(object_id='nothing/here'), '701'),
            (dict(object_id='music/genres/%zz'), '701'),
            (dict(object_id='0', sort='+upnp:artist'), '709'),
            (dict(object_id='0', flag='BrowseEverything'), '402'),
        ]
        for arguments, code in cases:
            status, out = browse(**arguments)
            self.assertEqual((status, out.get('errorCode')), (500, code), arguments)
        status, out = soap(CD, 'Browse', [('ObjectID', '0'), ('BrowseFlag', 'BrowseMetadata'), ('Filter', '*'),
                                          ('StartingIndex', 'x'), ('RequestedCount', '0'), ('SortCriteria', '')])
        self.assertEqual((status, out['errorCode']), (500, '402'))
        status, out = soap(CD, 'Destroy', [])
        self.assertEqual((status, out['errorCode']), (500, '401'))

    def test_bodies_are_read_with_bounds(self):
        bomb = ('<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaaaaaaaaaaaa">'
                + ''.join(f'<!ENTITY {chr(98 + i)} "{("&" + chr(97 + i) + ";") * 10}">' for i in range(8))
                + ']><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                f'<u:Browse xmlns:u="{CD}"><ObjectID>&i;</ObjectID></u:Browse></s:Body></s:Envelope>')
        status, _, data = request('POST', '/upnp/control/ContentDirectory', bomb.encode(),
                                  {'Content-Type': 'text/xml'})
        self.assertEqual(status, 500)
        self.assertIn(b'<errorCode>401</errorCode>', data)
        self.assertEqual(request('GET', '/upnp/description.xml')[0], 200)

    def test_other_actions(self):
        for action, key, expected in (('GetSearchCapabilities', 'SearchCaps', 'dc:title'),
                                      ('GetSortCapabilities', 'SortCaps', 'dc:title')):
            status, out = soap(CD, action, [])
            self.assertEqual(status, 200)
            self.assertIn(expected, out[key])
        status, out = soap(CD, 'GetSystemUpdateID', [])
        self.assertTrue(out['Id'].isdigit())
        status, out = soap(CM, 'GetProtocolInfo', [])
        self.assertIn('http-get:*:audio/mpeg:DLNA.ORG_PN=MP3', out['Source'])
        self.assertIn('http-get:*:audio/flac:', out['Source'])
        self.assertEqual(soap(CM, 'GetCurrentConnectionIDs', [])[1]['ConnectionIDs'], '0')
        self.assertEqual(soap(CM, 'GetCurrentConnectionInfo', [('ConnectionID', '0')])[1]['Direction'], 'Output')
        self.assertEqual(soap(CM, 'GetCurrentConnectionInfo', [('ConnectionID', '7')])[1]['errorCode'], '706')

    def test_music_in_another_format_is_offered_as_mp3_too(self):
        status, out = soap(CD, 'Search', [('ContainerID', '0'), ('SearchCriteria', 'dc:title contains "hallway"'),
                                          ('Filter', '*'), ('StartingIndex', 0), ('RequestedCount', 0), ('SortCriteria', '')])
        _, _, title, element = entries(out['Result'])[0]
        self.assertEqual(title, 'Hallway')
        original, converted = element.findall('d:res', DIDL_NS)
        self.assertTrue(original.get('protocolInfo').startswith('http-get:*:audio/flac:'))
        self.assertTrue(converted.get('protocolInfo').startswith('http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;'))
        status, headers, body = request('GET', urllib.parse.urlsplit(converted.text).path + '?' +
                                        urllib.parse.urlsplit(converted.text).query)
        self.assertEqual((status, headers['content-type']), (200, 'audio/mpeg'))
        self.assertIn('DLNA.ORG_PN=MP3', headers['contentfeatures.dlna.org'])
        self.assertTrue(body[:3] == b'ID3' or body[:2] in (b'\xff\xfb', b'\xff\xf3'), body[:4])
        # MP3 files themselves have one resource only.
        status, out = soap(CD, 'Search', [('ContainerID', '0'), ('SearchCriteria', 'dc:title contains "departure"'),
                                          ('Filter', '*'), ('StartingIndex', 0), ('RequestedCount', 0), ('SortCriteria', '')])
        self.assertEqual(len(entries(out['Result'])[0][3].findall('d:res', DIDL_NS)), 1)

    def test_playlists_of_the_account_are_browsed(self):
        status, out = soap(CD, 'Search', [('ContainerID', '0'), ('SearchCriteria', 'dc:title contains "signal"'),
                                          ('Filter', '*'), ('StartingIndex', 0), ('RequestedCount', 0), ('SortCriteria', '')])
        track = entries(out['Result'])[0][1].rsplit('/t', 1)[1]
        # Made as an app of the account makes it; devices browse it.
        query = urllib.parse.urlencode({'u': 'tv', 'p': 'secret-tv', 'v': '1.16.1', 'c': 'test', 'f': 'json',
                                        'name': 'Road', 'songId': 'tr-' + track})
        status, _, body = request('GET', '/rest/createPlaylist?' + query)
        playlist = json.loads(body)['subsonic-response']['playlist']['id']
        try:
            _, out = browse('music/playlists')
            (kind, container, title, _), = entries(out['Result'])
            self.assertEqual((kind, title), ('container', 'Road'))
            _, out = browse(container)
            self.assertEqual([(e[0], e[2]) for e in entries(out['Result'])], [('item', 'Signal Box')])
            _, out = browse(container, flag='BrowseMetadata')
            self.assertEqual(entries(out['Result'])[0][3].get('childCount'), '1')
        finally:
            query = urllib.parse.urlencode({'u': 'tv', 'p': 'secret-tv', 'v': '1.16.1', 'c': 'test', 'id': playlist})
            request('GET', '/rest/deletePlaylist?' + query)
        _, out = browse('music/playlists')
        self.assertEqual(entries(out['Result']), [])

    def test_search(self):
        def search(criteria, container='0'):
            return soap(CD, 'Search', [('ContainerID', container), ('SearchCriteria', criteria), ('Filter', '*'),
                                       ('StartingIndex', 0), ('RequestedCount', 0), ('SortCriteria', '')])
        cases = [
            ('dc:title contains "departure"', [('item', 'Departure')]),
            ('upnp:class derivedfrom "object.container.album" and dc:title contains "night"', [('container', 'Night Trains')]),
            ('upnp:class = "object.container.person.musicArtist" and dc:title contains "Aurora"',
             [('container', 'Aurora Lane')]),
            ('(upnp:class derivedfrom "object.item.audioItem") and (upnp:album = "Harbour Lights")',
             [('item', 'Low Tide'), ('item', 'Beacon')]),
            ('upnp:class derivedfrom "object.item.audioItem" and upnp:artist contains "aurora" and @refID exists false',
             None),
            ('dc:title contains "beacon" or dc:title contains "rondo"', [('item', 'Beacon'), ('item', 'Rondo')]),
            ('upnp:genre = "Jazz" and upnp:class derivedfrom "object.item"', None),
        ]
        for criteria, expected in cases:
            status, out = search(criteria)
            self.assertEqual(status, 200, criteria)
            found = [(e[0], e[2]) for e in entries(out['Result'])]
            if expected is None:
                self.assertGreater(len(found), 1, criteria)
                self.assertTrue(all(kind == 'item' for kind, _ in found), criteria)
            else:
                self.assertCountEqual(found, expected, criteria)
            self.assertEqual(int(out['TotalMatches']), len(found))
        # An entry found is one a device can read on its own.
        _, out = search('dc:title contains "departure"')
        (item,) = entries(out['Result'])
        self.assertEqual(browse(item[1], 'BrowseMetadata')[0], 200)
        for criteria in ('*', 'upnp:class derivedfrom "object.item.audioItem"', 'dc:title contains', 'dc:title ~ "x"',
                         'dc:title contains "x" and', '((((((((((dc:title contains "x"))))))))))', 'upnp:rating = "5"'):
            status, out = search(criteria)
            self.assertEqual((status, out.get('errorCode')), (500, '708'), criteria)

    def test_subscriptions_are_bounded_to_their_subscriber(self):
        def subscribe(headers, source=None):
            return request('SUBSCRIBE', '/upnp/event/ContentDirectory', headers=headers, source=source)
        callback = '<http://127.0.0.1:9/notify>'
        status, headers, _ = subscribe({'CALLBACK': callback, 'NT': 'upnp:event', 'TIMEOUT': 'Second-100000'})
        self.assertEqual(status, 200)
        self.assertTrue(headers['sid'].startswith('uuid:'))
        self.assertEqual(headers['timeout'], 'Second-1800')
        sid = headers['sid']
        self.assertEqual(subscribe({'SID': sid, 'TIMEOUT': 'Second-300'})[:2][0], 200)
        for bad in ({'CALLBACK': '<http://192.0.2.1/notify>', 'NT': 'upnp:event'},  # someone else's address
                    {'CALLBACK': '<https://127.0.0.1/x>', 'NT': 'upnp:event'},
                    {'CALLBACK': callback, 'NT': 'other'},
                    {'SID': 'uuid:unknown'}):
            self.assertEqual(subscribe(bad)[0], 412, bad)
        self.assertEqual(subscribe({'SID': sid, 'NT': 'upnp:event'})[0], 400)
        self.assertEqual(request('UNSUBSCRIBE', '/upnp/event/ContentDirectory', headers={'SID': sid})[0], 200)
        self.assertEqual(request('UNSUBSCRIBE', '/upnp/event/ContentDirectory', headers={'SID': sid})[0], 412)
        self.assertEqual(subscribe({'CALLBACK': f'<http://{OUTSIDE}/n>', 'NT': 'upnp:event'}, source=OUTSIDE)[0], 403)
        # Other paths of the server know no such method.
        self.assertEqual(request('SUBSCRIBE', '/', headers={'CALLBACK': callback, 'NT': 'upnp:event'})[0], 405)

    def test_description(self):
        status, headers, data = request('GET', '/upnp/description.xml')
        self.assertEqual(status, 200)
        root = ET.fromstring(data)
        ns = {'u': 'urn:schemas-upnp-org:device-1-0'}
        self.assertEqual(root.findtext('u:device/u:friendlyName', namespaces=ns), 'Test Library')
        self.assertEqual(root.findtext('u:device/u:UDN', namespaces=ns), 'uuid:' + server.uuid())
        for service in root.iterfind('u:device/u:serviceList/u:service', ns):
            status, _, scpd = request('GET', service.findtext('u:SCPDURL', namespaces=ns))
            self.assertEqual(status, 200)
            ET.fromstring(scpd)


if __name__ == '__main__':
    enter_namespace()
    unittest.main(argv=[sys.argv[0], '-v'] + sys.argv[4:], warnings='ignore')
