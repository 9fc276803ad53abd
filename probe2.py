import socket
def req(head_pad, body, chunk=None, port=28080):
    s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.3", 0))
    h = "POST /login HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\n"
    if head_pad: h += "X-Pad: " + "a" * head_pad + "\r\n"
    if chunk:
        h += "Transfer-Encoding: chunked\r\n\r\n"
        data = h.encode()
        for i in range(0, len(body), chunk):
            c = body[i:i+chunk]; data += b"%x\r\n" % len(c) + c + b"\r\n"
        data += b"0\r\n\r\n"
    else:
        data = (h + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body
    s.sendall(data)
    s.settimeout(15)
    r = b""
    try:
        while b"\r\n\r\n" not in r:
            d = s.recv(65536)
            if not d: break
            r += d
    except Exception as e: return repr(e)
    return r.split(b"\r\n")[0].decode()
def login(size):
    a = b'{"username":"ada.abara",'; b = b'"password":"Frost-cedar20"}'
    return a + b" " * (size - len(a) - len(b)) + b
K = 1024
for name, pad, body, ch in [("32K CL", 0, login(32*K), None), ("32K chunked 4096", 0, login(32*K), 4096), ("32K chunked 1", 0, login(32*K), 1),
        ("32K+1 CL", 0, login(32*K+1), None), ("32K+1 chunked 1", 0, login(32*K+1), 1), ("1MiB chunked 1", 0, login(1024*K), 1), ("1MiB CL", 0, login(1024*K), None),
        ("16K head + 32K", 16000, login(32*K), None), ("16K head + 32K chunked 1", 16000, login(32*K), 1),
        ("17K head", 17000, login(100), None)]:
    print(name, req(pad, body, ch))
