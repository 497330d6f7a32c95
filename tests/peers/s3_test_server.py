#!/usr/bin/python3
"""The project's S3 test server: HTTPS on loopback, path-style requests, every request's AWS
Signature V4 checked with botocore (403 SignatureDoesNotMatch on a mismatch).

Serves ListBuckets (paging, bucket regions), ListObjectsV2 (delimiter, paging, encoding-type=url),
GetObject (stored SHA-256 checksum with x-amz-checksum-mode), HeadObject and PutObject (If-None-Match: * gives
412, x-amz-checksum-sha256 checked and echoed). Objects live in files under the state directory.

Usage: s3_test_server.py STATE_DIR [PORT]
STATE_DIR/config.json (read at start): {"accessKey", "secretKey", "sessionToken", "region",
  "buckets": [{"name", "region"}], "objects": [{"bucket", "key", "text" | "size"}]}
STATE_DIR/faults.json (read before every request; tests rewrite it by rename):
  {"error": {"code", "status"}, "redirect": true, "repeatToken": true, "manyBuckets": N,
   "oversizePage": true, "malformed": true, "truncate": true, "slowBody": true, "holdBody": true,
   "overlong": true, "badChecksum": true, "composite": true, "contentRange": true,
   "otherBucket": true, "truncFlag": true, "status": N, "badEcho": true, "hugeBody": true, "holdUpload": true}
STATE_DIR/requests.log: one JSON line per request ({"method", "path", "query", "status"}) and per
  accepted TLS connection ({"connection": true}).
The server writes its certificate authority to STATE_DIR/ca.pem, then prints the port it listens
on to standard output, and runs until it is killed or its standard input closes.
"""

import base64
import datetime
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

STATE = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
CONFIG = json.load(open(os.path.join(STATE, "config.json")))
REGION = CONFIG.get("region", "us-east-1")
DOMAIN = "amazonaws.com.cn" if REGION.startswith("cn-") else "amazonaws.com"
HOST = f"s3.{REGION}.{DOMAIN}"
LOG_LOCK = threading.Lock()
STORE_LOCK = threading.Lock()
EMPTY_SHA = hashlib.sha256(b"").hexdigest()


def log(entry):
    with LOG_LOCK, open(os.path.join(STATE, "requests.log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def faults():
    try:
        with open(os.path.join(STATE, "faults.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def make_certificates():
    """A throw-away CA and a server certificate for the endpoint name."""
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kestrelvane test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, HOST)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(HOST)]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(STATE, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(os.path.join(STATE, "ca.pem.tmp"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    os.rename(os.path.join(STATE, "ca.pem.tmp"), os.path.join(STATE, "ca.pem"))


def object_dir(bucket):
    return os.path.join(STATE, "objects", bucket)


def object_path(bucket, key):
    return os.path.join(object_dir(bucket), key.encode("utf-8", "surrogatepass").hex())


def put_object(bucket, key, data):
    os.makedirs(object_dir(bucket), exist_ok=True)
    path = object_path(bucket, key)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def list_keys(bucket):
    names = [n for n in os.listdir(object_dir(bucket)) if not n.endswith(".tmp")]
    return sorted(bytes.fromhex(n).decode("utf-8", "surrogatepass") for n in names)


def iso(ts):
    return datetime.datetime.utcfromtimestamp(ts).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def encode_key(key):
    return urllib.parse.quote(key.encode("utf-8", "surrogatepass"), safe="/")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # -- plumbing --------------------------------------------------------------------------
    def reply(self, status, body=b"", headers=None, content_type="application/xml"):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def error(self, status, code, message="error"):
        body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
                f"<Message>{escape(message)}</Message><RequestId>0</RequestId></Error>").encode()
        self.reply(status, body)

    def read_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        chunks = []
        held = self.faults.get("holdUpload")
        while n > 0:
            chunk = self.rfile.read(min(n, 64 << 10 if held else 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            n -= len(chunk)
            # After the first piece the rest waits until the test lifts the switch.
            while held and faults().get("holdUpload"):
                time.sleep(0.02)
        return b"".join(chunks)

    # -- signature check -------------------------------------------------------------------
    def verify(self, body_hash):
        auth = self.headers.get("Authorization", "")
        prefix = "AWS4-HMAC-SHA256 "
        if not auth.startswith(prefix):
            return "AccessDenied"
        parts = dict(p.strip().split("=", 1) for p in auth[len(prefix):].split(","))
        scope = parts.get("Credential", "").split("/")
        if len(scope) != 5 or scope[0] != CONFIG["accessKey"]:
            return "InvalidAccessKeyId"
        if scope[2] != REGION or scope[3] != "s3" or scope[4] != "aws4_request":
            return "AuthorizationHeaderMalformed"
        signed = parts.get("SignedHeaders", "").split(";")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                return "SignatureDoesNotMatch"
        # Every x-amz- header the request carries must be signed.
        for name in self.headers.keys():
            if name.lower().startswith("x-amz-") and name.lower() not in signed:
                return "SignatureDoesNotMatch"
        token = CONFIG.get("sessionToken", "")
        if token and self.headers.get("X-Amz-Security-Token") != token:
            return "InvalidToken"
        if not token and self.headers.get("X-Amz-Security-Token") is not None:
            return "InvalidToken"
        claimed = self.headers.get("X-Amz-Content-SHA256")
        if claimed != "UNSIGNED-PAYLOAD" and claimed != body_hash:
            return "XAmzContentSHA256Mismatch"
        headers = {}
        for name in signed:
            values = self.headers.get_all(name)
            if values is None:
                return "SignatureDoesNotMatch"
            headers[name] = ",".join(values)
        amzdate = headers["x-amz-date"]
        if amzdate[:8] != scope[1]:
            return "SignatureDoesNotMatch"
        request = AWSRequest(method=self.command, url=f"https://{self.headers.get('Host')}{self.path}",
                             headers=headers)
        request.context["timestamp"] = amzdate
        signer = S3SigV4Auth(Credentials(CONFIG["accessKey"], CONFIG["secretKey"], token or None), "s3", REGION)
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if expected != parts.get("Signature"):
            print("signature mismatch; canonical request:\n" + canonical, file=sys.stderr, flush=True)
            return "SignatureDoesNotMatch"
        return None

    # -- dispatch --------------------------------------------------------------------------
    def handle_any(self):
        self.faults = faults()
        body = self.read_body() if self.command == "PUT" else b""
        if self.command == "GET" and self.headers.get("Content-Length") not in (None, "0"):
            body = self.read_body()
        self.dispatch(body)

    def send_response(self, code, message=None):
        # Logged before the client can see the answer, so a test that has its reply finds the entry.
        url = urllib.parse.urlsplit(self.path)
        log({"method": self.command, "path": url.path, "query": url.query, "status": code})
        super().send_response(code, message)

    def dispatch(self, body):
        if self.headers.get("Host") != HOST:
            return self.error(400, "InvalidRequest", "wrong host")
        problem = self.verify(hashlib.sha256(body).hexdigest())
        if problem == "XAmzContentSHA256Mismatch":
            return self.error(400, problem)
        if problem:
            print(f"refused {self.command} {self.path}: {problem}; {self.headers.get('Authorization')}", file=sys.stderr, flush=True)
            return self.error(403, problem)
        f = self.faults
        if f.get("redirect"):
            return self.reply(307, b"", {"Location": "https://s3.eu-west-1.amazonaws.com" + self.path})
        if "error" in f:
            return self.error(int(f["error"]["status"]), f["error"]["code"])
        if "status" in f:
            return self.reply(int(f["status"]), b"")
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        segments = url.path[1:].split("/", 1)
        bucket = urllib.parse.unquote(segments[0])
        key = urllib.parse.unquote(segments[1], errors="surrogatepass") if len(segments) > 1 else ""
        if self.command == "GET" and not bucket:
            return self.list_buckets(query)
        if bucket not in self.bucket_regions():
            return self.error(404, "NoSuchBucket")
        if self.command == "GET" and not key:
            return self.list_objects(bucket, query)
        if self.command == "GET":
            return self.get_object(bucket, key)
        if self.command == "HEAD" and key:
            return self.head_object(bucket, key)
        if self.command == "PUT" and key:
            return self.put_object(bucket, key, body)
        return self.error(405, "MethodNotAllowed")

    do_GET = handle_any
    do_PUT = handle_any
    do_POST = handle_any
    do_DELETE = handle_any
    do_HEAD = handle_any

    def bucket_regions(self):
        return {b["name"]: b.get("region", "") for b in CONFIG.get("buckets", [])}

    def send_xml(self, xml):
        data = ('<?xml version="1.0" encoding="UTF-8"?>\n' + xml).encode()
        if self.faults.get("malformed"):
            data = data[: len(data) // 2]
            return self.reply(200, data)
        if self.faults.get("hugeBody"):
            data = data.replace(b"?>", b"?>" + b" " * (3 << 20), 1)
        if self.faults.get("truncate"):
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(200, data)

    def page(self, items, query, size, name):
        token = query.get("continuation-token", "")
        start = int(token[1:]) if token.startswith("t") and token[1:].isdigit() else 0
        if token and not token.startswith("t"):
            return None, None
        if self.faults.get("oversizePage"):
            size = size + 1
        chunk = items[start:start + size]
        following = f"t{start + size}" if start + size < len(items) else ""
        if self.faults.get("repeatToken") and token:
            following = token
        return chunk, following

    def list_buckets(self, query):
        buckets = [(b["name"], b.get("region", "")) for b in CONFIG.get("buckets", [])]
        for i in range(int(self.faults.get("manyBuckets", 0))):
            buckets.append((f"many-{i:05d}", REGION))
        chunk, following = self.page(buckets, query, int(query.get("max-buckets", "1000")), "")
        if chunk is None:
            return self.error(400, "InvalidArgument")
        xml = ["<ListAllMyBucketsResult><Owner><ID>0</ID></Owner><Buckets>"]
        for name, region in chunk:
            xml.append(f"<Bucket><Name>{escape(name)}</Name><CreationDate>2024-05-06T07:08:09.000Z</CreationDate>")
            if region:
                xml.append(f"<BucketRegion>{region}</BucketRegion>")
            xml.append("</Bucket>")
        xml.append("</Buckets>")
        if following:
            xml.append(f"<ContinuationToken>{following}</ContinuationToken>")
        xml.append("</ListAllMyBucketsResult>")
        self.send_xml("".join(xml))

    def list_objects(self, bucket, query):
        if query.get("list-type") != "2":
            return self.error(400, "InvalidArgument")
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        url_encoding = query.get("encoding-type") == "url"
        items = []  # (kind, key)
        seen = set()
        with STORE_LOCK:
            keys = list_keys(bucket)
        for key in keys:
            if not key.startswith(prefix):
                continue
            rest = key[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest[: rest.index(delimiter) + len(delimiter)]
                if common not in seen:
                    seen.add(common)
                    items.append(("prefix", common))
            else:
                items.append(("object", key))
        chunk, following = self.page(items, query, int(query.get("max-keys", "1000")), bucket)
        if chunk is None:
            return self.error(400, "InvalidArgument")
        enc = encode_key if url_encoding else (lambda k: escape(k))
        name = "other-bucket" if self.faults.get("otherBucket") else bucket
        truncated = bool(following)
        if self.faults.get("truncFlag"):
            truncated = not truncated
        xml = [f"<ListBucketResult><Name>{name}</Name><Prefix>{enc(prefix)}</Prefix>",
               f"<KeyCount>{len(chunk)}</KeyCount><MaxKeys>{query.get('max-keys', '1000')}</MaxKeys>",
               f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
        if url_encoding:
            xml.append("<EncodingType>url</EncodingType>")
        if delimiter:
            xml.append(f"<Delimiter>{enc(delimiter)}</Delimiter>")
        if query.get("continuation-token"):
            xml.append(f"<ContinuationToken>{escape(query['continuation-token'])}</ContinuationToken>")
        if following:
            xml.append(f"<NextContinuationToken>{following}</NextContinuationToken>")
        for kind, key in chunk:
            if kind == "object":
                st = os.stat(object_path(bucket, key))
                xml.append(f"<Contents><Key>{enc(key)}</Key><LastModified>{iso(st.st_mtime)}</LastModified>"
                           f'<ETag>"0"</ETag><Size>{st.st_size}</Size><StorageClass>STANDARD</StorageClass></Contents>')
        for kind, key in chunk:
            if kind == "prefix":
                xml.append(f"<CommonPrefixes><Prefix>{enc(key)}</Prefix></CommonPrefixes>")
        xml.append("</ListBucketResult>")
        self.send_xml("".join(xml))

    def get_object(self, bucket, key):
        path = object_path(bucket, key)
        try:
            f = open(path, "rb")
        except FileNotFoundError:
            return self.error(404, "NoSuchKey")
        with f:
            size = os.fstat(f.fileno()).st_size
            digest = hashlib.sha256()
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                digest.update(chunk)
            checksum = base64.b64encode(digest.digest()).decode()
            f.seek(0)
            fl = self.faults
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Last-Modified", self.date_time_string(os.fstat(f.fileno()).st_mtime))
            self.send_header("ETag", '"0"')
            if self.headers.get("x-amz-checksum-mode") == "ENABLED":
                if fl.get("badChecksum") or fl.get("composite"):
                    checksum = base64.b64encode(hashlib.sha256(b"other").digest()).decode()
                self.send_header("x-amz-checksum-sha256", checksum + ("-1" if fl.get("composite") else ""))
                self.send_header("x-amz-checksum-type", "COMPOSITE" if fl.get("composite") else "FULL_OBJECT")
            if fl.get("contentRange"):
                self.send_header("Content-Range", f"bytes 0-{max(size - 1, 0)}/{size}")
            if fl.get("overlong"):
                # The body goes chunked and holds more than the length announced.
                self.send_header("Content-Length", str(max(size - 1, 0)))
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                data = f.read()
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
                return
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            while True:
                chunk = f.read(4096 if fl.get("slowBody") else 1 << 20)
                if not chunk:
                    break
                if fl.get("truncate") and sent + len(chunk) >= size // 2:
                    self.wfile.write(chunk[: size // 2 - sent])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(chunk)
                sent += len(chunk)
                if fl.get("slowBody"):
                    self.wfile.flush()
                    time.sleep(0.05)
                    if faults().get("holdBody"):
                        # Held until the test lifts the switch or the client goes away.
                        while faults().get("holdBody"):
                            time.sleep(0.02)

    def head_object(self, bucket, key):
        try:
            st = os.stat(object_path(bucket, key))
        except FileNotFoundError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(st.st_size))
        self.send_header("Last-Modified", self.date_time_string(st.st_mtime))
        self.send_header("ETag", '"0"')
        self.end_headers()

    def put_object(self, bucket, key, body):
        sent = self.headers.get("x-amz-checksum-sha256")
        actual = base64.b64encode(hashlib.sha256(body).digest()).decode()
        if sent is not None and sent != actual:
            return self.error(400, "BadDigest")
        length = self.headers.get("Content-Length")
        if length is None or int(length) != len(body):
            return self.error(400, "IncompleteBody")
        with STORE_LOCK:
            exists = os.path.exists(object_path(bucket, key))
            if self.headers.get("If-None-Match") == "*" and exists:
                return self.error(412, "PreconditionFailed")
            put_object(bucket, key, body)
        echo = actual
        if self.faults.get("badEcho"):
            echo = base64.b64encode(hashlib.sha256(b"other").digest()).decode()
        headers = {"ETag": '"0"'}
        if sent is not None:
            headers["x-amz-checksum-sha256"] = echo
        self.reply(200, b"", headers)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, addr = super().get_request()
        log({"connection": True})
        return sock, addr


def main():
    make_certificates()
    for b in CONFIG.get("buckets", []):
        os.makedirs(object_dir(b["name"]), exist_ok=True)
    for o in CONFIG.get("objects", []):
        data = o["text"].encode("utf-8", "surrogatepass") if "text" in o else bytes(o.get("size", 0))
        put_object(o["bucket"], o["key"], data)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(STATE, "server.pem"))
    server = Server(("127.0.0.1", PORT), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # Ends when the test closes our standard input (or kills us).
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
