#include "http/net_errors.h"

#include "util/strings.h"

namespace tarnix {

netErr netErrOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return netErr::lookup;
    case CURLE_COULDNT_CONNECT:
      return netErr::refused;
    case CURLE_OPERATION_TIMEDOUT:
      return netErr::dialTimeout;
    case CURLE_GOT_NOTHING:
      return netErr::eof;
    case CURLE_PARTIAL_FILE:
      return netErr::unexpectedEOF;
    case CURLE_RECV_ERROR:
      return netErr::reset;
    case CURLE_SEND_ERROR:
      return netErr::brokenPipe;
    default:
      return netErr::other;
  }
}

Error netError(netErr kind, std::string_view hostPort, std::string_view detail, int sys) {
  std::string hp(hostPort);
  auto or_ = [&](const char* usual) {
    return detail.empty() ? std::string(usual) : std::string(detail);
  };
  switch (kind) {
    case netErr::lookup:
      return Error{strf("dial tcp: lookup %s: no such host", hp.c_str()), sys};
    case netErr::refused:
      return Error{strf("dial tcp %s: connect: %s", hp.c_str(), or_("connection refused").c_str()),
                   sys};
    case netErr::dialTimeout:
      return Error{strf("dial tcp %s: i/o timeout", hp.c_str()), sys};
    case netErr::tlsTimeout:
      return Error{"net/http: TLS handshake timeout", sys};
    case netErr::headerTimeout:
      return Error{"net/http: timeout awaiting response headers", sys};
    case netErr::readTimeout:
      return Error{strf("read tcp %s: i/o timeout", hp.c_str()), sys};
    case netErr::eof:
      return Error{strf("read tcp %s: EOF", hp.c_str()), sys};
    case netErr::unexpectedEOF:
      return Error{strf("read tcp %s: unexpected EOF", hp.c_str()), sys};
    case netErr::reset:
      return Error{strf("read tcp %s: %s", hp.c_str(), or_("connection reset by peer").c_str()),
                   sys};
    case netErr::brokenPipe:
      return Error{strf("write tcp %s: %s", hp.c_str(), or_("broken pipe").c_str()), sys};
    case netErr::canceled:
      return Error{"net/http: request canceled", sys};
    case netErr::other:
      break;
  }
  return Error{strf("%s: %s", hp.c_str(), std::string(detail).c_str()), sys};
}

}  // namespace tarnix
