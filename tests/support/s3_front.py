"""Signature-checking front for the S3-compatible test server.

The S3 server the tests run (s3rver) accepts any Signature Version 4 without
checking it. This front sits between the client under test and that server:
it recomputes the signature of every request with botocore's signer (the
Authorization header form and the presigned query form), checks that
x-amz-content-sha256 is the hash of the body that really arrived, and answers
any mismatch with an S3-style 403 that never reaches the server. Requests that
pass are forwarded unchanged and the answer is streamed back.

Every request is appended to a tab-separated log (one line per request) that
the test fixture reads:
  method, path, query, body bytes, signature ok (0/1), presigned (0/1),
  status, error code, session token.

Run with Debian's /usr/bin/python3 (python3-botocore). Configuration comes
from the environment so that the secret never shows in a process listing:
  QEL_FRONT_PORT (0: any free port, printed as "listening on 127.0.0.1:N"),
  QEL_FRONT_UPSTREAM_PORT, QEL_FRONT_LOG, QEL_FRONT_ACCESS_KEY,
  QEL_FRONT_SECRET_KEY, QEL_FRONT_REGION.

"s3_front.py presign METHOD URL EXPIRES SIGNED_AT" instead prints the URL
presigned by botocore, as of the Unix time SIGNED_AT, with the same
credentials (a reference for signer tests and a source of expired URLs).
"""

import calendar
import hashlib
import hmac
import http.client
import os
import socketserver
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, quote
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ACCESS_KEY = os.environ["QEL_FRONT_ACCESS_KEY"]
SECRET_KEY = os.environ["QEL_FRONT_SECRET_KEY"]
REGION = os.environ.get("QEL_FRONT_REGION", "us-east-1")
SERVICE = "s3"

MAX_SKEW_SECONDS = 15 * 60
MAX_PRESIGN_EXPIRES = 7 * 24 * 3600
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"
HOP_BY_HOP = {
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "expect",
}
COPY_CHUNK = 256 * 1024

UPSTREAM_PORT = 0  # set by main()
_log_lock = threading.Lock()
_log_file = None


class Refusal(Exception):
    """A request the front will not forward: an S3 error code and message."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def parse_amz_date(text):
    try:
        return calendar.timegm(time.strptime(text, "%Y%m%dT%H%M%SZ"))
    except (TypeError, ValueError):
        raise Refusal("AccessDenied", "X-Amz-Date must be in the ISO8601 basic format.")


def split_query(query):
    """Decoded (name, value) pairs in the order sent."""
    pairs = []
    if query:
        for item in query.split("&"):
            name, _, value = item.partition("=")
            pairs.append((unquote(name), unquote(value)))
    return pairs


def canonical_path(path):
    # S3 signs the URI-encoded key bytes, each byte but the unreserved ones
    # and "/" as %XX, whatever encoding the client chose on the wire; an
    # encoded "/" (%2F) stays encoded.
    return "/".join(quote(unquote(segment), safe="~") for segment in path.split("/"))


def check_credential(credential, amz_date):
    parts = credential.split("/")
    if len(parts) != 5:
        raise Refusal("AuthorizationHeaderMalformed", "The credential is malformed.")
    access_key, date, region, service, terminator = parts
    if access_key != ACCESS_KEY:
        raise Refusal(
            "InvalidAccessKeyId",
            "The AWS Access Key Id you provided does not exist in our records.",
        )
    if date != amz_date[:8] or region != REGION or service != SERVICE or terminator != "aws4_request":
        raise Refusal("SignatureDoesNotMatch", "The credential scope does not match the request.")


def compute_signature(signer, method, path, pairs, headers, signed_names, amz_date):
    """The signature botocore computes for this request, given the claims."""
    request = AWSRequest(method=method, url="http://unused" + canonical_path(path))
    request.params = pairs
    for name, value in headers:
        if name.lower() in signed_names:
            request.headers[name] = value
    request.context["timestamp"] = amz_date
    canonical = signer.canonical_request(request)
    # botocore leaves some headers out of signing (e.g. user-agent, expect);
    # a client that claims them signed cannot match.
    claimed = ";".join(sorted(signed_names))
    if canonical.split("\n")[-2] != claimed:
        return None
    return signer.signature(signer.string_to_sign(request, canonical), request)


class Verdict:
    def __init__(self):
        self.presigned = False
        self.signature_ok = False
        self.session_token = ""


def verify(method, path, query, headers, body, verdict):
    """Raises Refusal unless the request is signed with our credentials."""
    credentials = Credentials(ACCESS_KEY, SECRET_KEY)
    lower = {}
    for name, value in headers:
        lower.setdefault(name.lower(), value)
    pairs = split_query(query)
    params = dict(pairs)
    now = time.time()

    if "X-Amz-Algorithm" in params or "X-Amz-Signature" in params:
        verdict.presigned = True
        if "authorization" in lower:
            raise Refusal("InvalidArgument", "Only one auth mechanism allowed.")
        for required in ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date",
                         "X-Amz-Expires", "X-Amz-SignedHeaders", "X-Amz-Signature"):
            if required not in params:
                raise Refusal("AuthorizationQueryParametersError",
                              "Query-string authentication version 4 requires " + required + ".")
        if params["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
            raise Refusal("AuthorizationQueryParametersError",
                          'X-Amz-Algorithm only supports "AWS4-HMAC-SHA256".')
        amz_date = params["X-Amz-Date"]
        signed_at = parse_amz_date(amz_date)
        try:
            expires = int(params["X-Amz-Expires"])
        except ValueError:
            expires = -1
        if expires < 1 or expires > MAX_PRESIGN_EXPIRES:
            raise Refusal("AuthorizationQueryParametersError",
                          "X-Amz-Expires must be between 1 and 604800 seconds.")
        if now < signed_at - MAX_SKEW_SECONDS:
            raise Refusal("AccessDenied", "Request is not valid yet.")
        if now > signed_at + expires:
            raise Refusal("AccessDenied", "Request has expired")
        check_credential(params["X-Amz-Credential"], amz_date)
        signed_names = set(params["X-Amz-SignedHeaders"].split(";"))
        claimed = params["X-Amz-Signature"]
        verdict.session_token = params.get("X-Amz-Security-Token", "")
        signer = S3SigV4QueryAuth(credentials, SERVICE, REGION)
        unsigned_pairs = [p for p in pairs if p[0] != "X-Amz-Signature"]
        computed = compute_signature(signer, method, path, unsigned_pairs, headers, signed_names,
                                     amz_date)
    else:
        authorization = lower.get("authorization")
        if authorization is None:
            raise Refusal("AccessDenied", "Access Denied")
        algorithm, _, rest = authorization.partition(" ")
        if algorithm != "AWS4-HMAC-SHA256":
            raise Refusal("AccessDenied", "Unsupported Authorization Type")
        fields = {}
        for item in rest.split(","):
            name, _, value = item.strip().partition("=")
            fields[name] = value
        if set(fields) != {"Credential", "SignedHeaders", "Signature"}:
            raise Refusal("AuthorizationHeaderMalformed",
                          "The authorization header requires Credential, SignedHeaders and Signature.")
        amz_date = lower.get("x-amz-date")
        if amz_date is None:
            raise Refusal("AccessDenied", "AWS authentication requires a valid x-amz-date header")
        if abs(now - parse_amz_date(amz_date)) > MAX_SKEW_SECONDS:
            raise Refusal("RequestTimeTooSkewed",
                          "The difference between the request time and the current time is too large.")
        check_credential(fields["Credential"], amz_date)
        body_hash = lower.get("x-amz-content-sha256")
        if body_hash is None:
            raise Refusal("AccessDenied", "Missing required header for this request: x-amz-content-sha256")
        if body_hash != UNSIGNED_PAYLOAD and body_hash != hashlib.sha256(body).hexdigest():
            raise Refusal("SignatureDoesNotMatch",
                          "The provided 'x-amz-content-sha256' header does not match what was computed.")
        signed_names = set(fields["SignedHeaders"].split(";"))
        claimed = fields["Signature"]
        verdict.session_token = lower.get("x-amz-security-token", "")
        computed = compute_signature(S3SigV4Auth(credentials, SERVICE, REGION), method, path, pairs,
                                     headers, signed_names, amz_date)

    if "host" not in signed_names:
        raise Refusal("AccessDenied", "The host header must be signed.")
    unsigned = [n for n in lower if n.startswith("x-amz-") and n not in signed_names]
    if unsigned:
        raise Refusal("AccessDenied", "There were headers present in the request which were not signed")
    if computed is None or not hmac.compare_digest(computed, claimed):
        raise Refusal(
            "SignatureDoesNotMatch",
            "The request signature we calculated does not match the signature you provided. "
            "Check your key and signing method.",
        )
    verdict.signature_ok = True


def record(method, path, query, body_bytes, verdict, status, code):
    fields = [method, path, query, str(body_bytes), "1" if verdict.signature_ok else "0",
              "1" if verdict.presigned else "0", str(status), code, verdict.session_token]
    # A request line cannot hold tabs or line breaks; header values could.
    line = "\t".join(f.replace("\t", " ").replace("\r", " ").replace("\n", " ") for f in fields)
    with _log_lock:
        _log_file.write(line + "\n")
        _log_file.flush()


class FrontHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QelS3Front"
    # Headers and body go out in two writes; with Nagle on, the body waits for
    # the client's delayed ack (~40 ms) and every small answer pays for it.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.upstream = None

    def finish(self):
        if self.upstream is not None:
            self.upstream.close()
        super().finish()

    def log_message(self, format, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size_line = self.rfile.readline(65537)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        target = self.path
        path, _, query = target.partition("?")
        headers = list(self.headers.items())
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        verdict = Verdict()
        try:
            try:
                verify(self.command, path, query, headers, body, verdict)
            except (ValueError, KeyError, IndexError, TypeError, UnicodeError):
                raise Refusal("AccessDenied", "The authorization information is malformed.")
        except Refusal as refusal:
            record(self.command, path, query, len(body), verdict, 403, refusal.code)
            self.refuse(refusal, path)
            return
        self.forward(target, path, query, headers, body, verdict)

    def refuse(self, refusal, resource):
        request_id = uuid.uuid4().hex[:16].upper()
        payload = (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            "<Error><Code>%s</Code><Message>%s</Message><Resource>%s</Resource>"
            "<RequestId>%s</RequestId></Error>"
            % (refusal.code, escape(refusal.message), escape(resource), request_id)
        ).encode("utf-8")
        self.send_response_only(403)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("x-amz-request-id", request_id)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def send_upstream(self, target, headers, body):
        for attempt in (1, 2):
            if self.upstream is None:
                self.upstream = http.client.HTTPConnection("127.0.0.1", UPSTREAM_PORT, timeout=120)
            try:
                self.upstream.putrequest(self.command, target, skip_host=True,
                                         skip_accept_encoding=True)
                for name, value in headers:
                    if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                        self.upstream.putheader(name, value)
                if body or "Content-Length" in self.headers or "Transfer-Encoding" in self.headers:
                    self.upstream.putheader("Content-Length", str(len(body)))
                self.upstream.endheaders(body if body else None)
                return self.upstream.getresponse()
            except (http.client.HTTPException, OSError):
                # A kept-alive upstream connection may have been closed meanwhile.
                self.upstream.close()
                self.upstream = None
                if attempt == 2:
                    raise

    def forward(self, target, path, query, headers, body, verdict):
        try:
            answer = self.send_upstream(target, headers, body)
        except (http.client.HTTPException, OSError):
            record(self.command, path, query, len(body), verdict, 502, "UpstreamUnavailable")
            self.send_response_only(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        length = answer.getheader("Content-Length")
        no_body = self.command == "HEAD" or answer.status in (204, 304) or answer.status < 200
        if length is None and not no_body:
            content = answer.read()  # the server chose chunked: pass on a length instead
        else:
            content = None
        record(self.command, path, query, len(body), verdict, answer.status, "")
        self.send_response_only(answer.status, answer.reason)
        for name, value in answer.getheaders():
            if name.lower() not in HOP_BY_HOP and not (content is not None and name.lower() == "content-length"):
                self.send_header(name, value)
        if content is not None:
            self.send_header("Content-Length", str(len(content)))
        try:
            self.end_headers()
            if content is not None:
                self.wfile.write(content)
            elif not no_body:
                while True:
                    chunk = answer.read(COPY_CHUNK)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
            else:
                answer.read()
        except (http.client.HTTPException, OSError):
            # The client went away (or the server broke off) mid-answer: the
            # rest of the upstream answer is unread, so neither connection
            # can carry another request.
            self.close_connection = True
            self.upstream.close()
            self.upstream = None
            return
        if answer.will_close:
            self.upstream.close()
            self.upstream = None

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_OPTIONS = handle_any


class FrontServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def presign(method, url, expires, signed_at):
    request = AWSRequest(method=method, url=url)
    signer = S3SigV4QueryAuth(Credentials(ACCESS_KEY, SECRET_KEY), SERVICE, REGION, expires=expires)
    # What add_auth does, at a chosen time instead of now.
    request.context["timestamp"] = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(signed_at))
    signer._modify_request_before_signing(request)
    canonical = signer.canonical_request(request)
    signature = signer.signature(signer.string_to_sign(request, canonical), request)
    signer._inject_signature_to_request(request, signature)
    return request.url


def main():
    global UPSTREAM_PORT, _log_file
    if len(sys.argv) == 6 and sys.argv[1] == "presign":
        print(presign(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
        return 0
    UPSTREAM_PORT = int(os.environ["QEL_FRONT_UPSTREAM_PORT"])
    _log_file = open(os.environ["QEL_FRONT_LOG"], "a", encoding="utf-8")
    server = FrontServer(("127.0.0.1", int(os.environ.get("QEL_FRONT_PORT", "0"))), FrontHandler)
    # Port 0 picks a free one; the fixture reads it from this line.
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
