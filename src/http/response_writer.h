#pragma once

// Writing answers to a connection. Like the socket layer it speaks errno:
// 0 once every byte is sent, else the errno of the failure.

#include <string_view>

#include "http/message.h"

namespace qel::http {

// Serialises and sends `response` with Date, Content-Length (unless the status
// forbids a body) and, when the connection ends or is HTTP/1.0 keep-alive, a
// Connection header. A file body goes out with sendfile. `head_only` (HEAD)
// sends the head alone.
int WriteResponse(int fd, unsigned version, bool head_only, const Response& response,
                  bool keep_alive);

// An answer of the server itself, outside any route: `status`, its reason
// phrase and `text` as plain text, and Connection: close.
int WritePlain(int fd, unsigned version, int status, std::string_view text);

// "100 Continue" for a client that waits for it before sending its body.
int WriteContinue(int fd);

}  // namespace qel::http
