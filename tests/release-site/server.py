# A download site for update tests: serves the folder given over https on a
# port the kernel picks and prints the port once listening. _rules.json in the
# folder maps a path to a fixed answer (a status, headers, a body, or its head
# and then silence; a body, or a file's bytes, may come without a length, or a
# byte at a time).
# Every request's path is appended to the log.
# Usage: server.py <folder> <certificate> <key> <log>
import http.server, json, os, ssl, sys, threading, time
root, cert, key, log = sys.argv[1:5]
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_GET(self):
        path = self.path.split('?')[0]
        with lock:
            with open(log, 'a') as f: f.write(self.path + '\n')
        rules = {}
        try:
            with open(os.path.join(root, '_rules.json')) as f: rules = json.load(f)
        except Exception: pass
        r = rules.get(path)
        if r is not None:
            body = r.get('body', '').encode()
            if r.get('file'):
                with open(os.path.join(root, r['file']), 'rb') as f: body = f.read()
            self.send_response(r.get('status', 200))
            for k, v in r.get('headers', {}).items(): self.send_header(k, v)
            if r.get('stall'):
                self.send_header('Content-Length', '1000')
                self.end_headers(); self.wfile.flush()
                try:
                    while True:
                        time.sleep(0.2)
                        if self.rfile.peek(1) == b'': break
                except Exception: pass
                return
            if r.get('unsized'):
                # No length: the body ends where the connection does.
                self.send_header('Connection', 'close')
                self.end_headers()
                self.close_connection = True
            else:
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
            gap = r.get('trickle', 0)
            if gap:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1]); self.wfile.flush(); time.sleep(gap)
            else:
                self.wfile.write(body)
            return
        from urllib.parse import unquote
        p = os.path.normpath(os.path.join(root, unquote(path).lstrip('/')))
        if not p.startswith(root) or not os.path.isfile(p):
            self.send_response(404); self.send_header('Content-Length', '0'); self.end_headers(); return
        data = open(p, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers(); self.wfile.write(data)
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
s = S(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
