// The text codecs on 16 MB of text beside Python's implementations of the
// same encodings on the same input in the same run: html.escape/unescape,
// urllib.parse.quote_plus/unquote_plus, binascii's quoted-printable and
// uuencode functions, codecs' rot13. Prints MB/s for each side and UVO's
// ratio (above 1: UVO is faster) for two arrangements:
//  - the entry point: FourDPackex on a host text prepared beforehand, one
//    host process (turning the benchmark's UTF-8 into that text and the
//    result back is outside the timing), with the share of that time spent
//    inside host call-backs and the call-backs that took it;
//  - the operation alone: the in-place operation on a host text record that
//    the stream pipeline uses, or, for uuencode and ROT13, which have none,
//    the text-level function.
//
//   bench_text_codecs [megabytes [html|url|qp|uu|rot13]]
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/html_entities.h"
#include "codecs/quoted_printable.h"
#include "codecs/rot13.h"
#include "codecs/url.h"
#include "codecs/uuencode.h"
#include "bench_support.h"
#include "ratio_line.h"
#include "host.h"
#include "host/host_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
using uvo::sim::Value;

using uvo::bench::BestSeconds;

// Words of a mail or web page: plain words most of the time, markup, escapes,
// accented letters, CJK and an emoji now and then, CR LF line ends.
std::string MakeText(std::size_t size) {
  static const char* kWords[] = {"the",    "quick", "brown", "fox",  "jumps",   "over", "lazy",    "dog",
                                 "and",    "then",  "some",  "more", "words",   "of",   "text",    "here",
                                 "<b>",    "</b>",  "&",     "\"q\"", "café",   "naïve", "Straße", "漢字",
                                 "€5",     "a=b",   "x/y?z", "100%", "1+1",     "😀",   "©",       "déjà"};
  std::mt19937 random(42);
  std::string text;
  text.reserve(size + 16);
  std::size_t column = 0;
  while (text.size() < size) {
    const char* word = kWords[random() % std::size(kWords)];
    text += word;
    column += std::char_traits<char>::length(word) + 1;
    if (column > 70) {
      text += "\r\n";
      column = 0;
    } else {
      text += ' ';
    }
  }
  return text;
}

struct Row {
  const char* key;  // the Python figure it is set beside
  const char* name;
  const char* peer;
  double inputBytes;
  double command;  // seconds, whole command path
  double codec;    // seconds, text-level operation
  uvo::bench::HostShare share;  // of the entry-point call
};

std::map<std::string, double> RunPeer(const std::string& dir, const std::string& only) {
  const std::string script = dir + "/uvo-bench-peer.py";
  std::ofstream(script) << R"(import sys, time, html, binascii, codecs
from urllib.parse import quote_plus, unquote_plus
d = sys.argv[1]
text = open(d + '/text', 'rb').read().decode('utf-8')
raw = text.encode('utf-8')
enc = {k: open(d + '/' + k, 'rb').read() for k in ('html', 'url', 'qp', 'uu')}
def best(f, arg):
    t = 1e300
    for _ in range(3):
        a = time.perf_counter(); f(arg); t = min(t, time.perf_counter() - a)
    return t
def uuencode(b):
    return b''.join(binascii.b2a_uu(b[i:i + 45], backtick=True) for i in range(0, len(b), 45))
def uudecode(b):
    return b''.join(binascii.a2b_uu(l) for l in b.split(b'\r') if l)
runs = {
  'html_encode': (html.escape, text),
  'html_decode': (html.unescape, enc['html'].decode('utf-8')),
  'url_encode': (quote_plus, text),
  'url_decode': (unquote_plus, enc['url'].decode('utf-8')),
  'qp_encode': (binascii.b2a_qp, raw),
  'qp_decode': (binascii.a2b_qp, enc['qp']),
  'uu_encode': (uuencode, raw),
  'uu_decode': (uudecode, enc['uu']),
  'rot13': (lambda s: codecs.encode(s, 'rot13'), text),
}
for name, (f, arg) in runs.items():
    if name.startswith(sys.argv[2]):
        print(name, best(f, arg))
)";
  const std::string command = "python3 " + script + " " + dir + " '" + only + "'";
  std::map<std::string, double> seconds;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) std::abort();
  char name[64];
  double value;
  while (std::fscanf(pipe, "%63s %lf", name, &value) == 2) seconds[name] = value;
  if (pclose(pipe) != 0) std::abort();
  std::remove(script.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const std::string text = MakeText(megabytes * 1024 * 1024);
  const std::u16string units = uvo::sim::Utf8ToUtf16(text);
  uvo::sim::Host host(UVO_PLUGIN_PATH);
  // The plug-in's units linked into this program talk to the same host.
  uvo::host::StoreHostCallback(uvo::sim::Host::Callback());

  // The command through FourDPackex on a host text record, as the host calls
  // it; the result text comes back as UTF-8 for checking.
  uvo::bench::HostShare lastShare;
  const auto command = [&](const char* name, const std::vector<Value>& arguments, std::string* out) {
    const std::int32_t number = host.Commands().Find(name)->number;
    uvo::abi::HostText input = host.NewText(uvo::sim::Utf8ToUtf16(arguments[0].bytes));
    std::int32_t mode = arguments.size() > 1 ? static_cast<std::int32_t>(arguments[1].integer) : 0;
    void* parameters[2] = {&input, &mode};
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      uvo::abi::HostText result = host.NewText(u"");
      uvo::abi::HostText* address = &result;
      std::int64_t slot;
      std::memcpy(&slot, &address, sizeof address);
      const auto start = Clock::now();
      host.Entry(number, parameters, &slot);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      *out = uvo::sim::Utf16ToUtf8(std::u16string_view(result.units, static_cast<std::size_t>(result.length)));
      host.DisposeText(&result);
    }
    // One more call with the call-back timing on, for the host's share.
    lastShare = uvo::bench::MeasureHostShare([&] {
      uvo::abi::HostText result = host.NewText(u"");
      uvo::abi::HostText* address = &result;
      std::int64_t slot;
      std::memcpy(&slot, &address, sizeof address);
      host.Entry(number, parameters, &slot);
      host.DisposeText(&result);
    });
    host.DisposeText(&input);
    return best;
  };
  const auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "%s: round trip failed\n", what);
      std::exit(1);
    }
  };

  // The in-place operation on a fresh host record holding input.
  const auto inPlace = [&](const std::u16string& input, void (*operation)(uvo::abi::HostText*)) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      uvo::abi::HostText record = host.NewText(input);
      const auto start = Clock::now();
      operation(&record);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
      host.DisposeText(&record);
    }
    return best;
  };

  // Only the codecs whose key starts with the second argument, if given.
  const std::string only = argc > 2 ? argv[2] : "";
  const auto want = [&](const char* key) { return std::string_view(key).starts_with(only); };
  std::vector<Row> rows;
  std::string html, url, qp, uu, back;
  std::u16string out16;

  double c = 0, k = 0;
  if (want("html")) {
    c = command("UVO_EncodeHTMLEntities", {Value::Text(text), Value::Int(0)}, &html);
    k = inPlace(units, [](uvo::abi::HostText* t) { uvo::codecs::EncodeHTMLEntitiesText(t, 0); });
    rows.push_back({"html_encode", "HTML encode (mode 0)", "html.escape", double(text.size()), c, k, lastShare});
    const std::u16string html16 = uvo::sim::Utf8ToUtf16(html);
    c = command("UVO_DecodeHTMLEntities", {Value::Text(html), Value::Int(0)}, &back);
    k = inPlace(html16, [](uvo::abi::HostText* t) { uvo::codecs::DecodeHTMLEntitiesText(t, 0); });
    check(back == text, "HTML");
    rows.push_back({"html_decode", "HTML decode (mode 0)", "html.unescape", double(html.size()), c, k, lastShare});
  }

  if (want("url")) {
    c = command("UVO_EncodeURL", {Value::Text(text), Value::Int(0)}, &url);
    k = inPlace(units, [](uvo::abi::HostText* t) { uvo::codecs::EncodeURLText(t, 0); });
    rows.push_back({"url_encode", "URL encode (mode 0)", "quote_plus", double(text.size()), c, k, lastShare});
    const std::u16string url16 = uvo::sim::Utf8ToUtf16(url);
    c = command("UVO_DecodeURL", {Value::Text(url), Value::Int(0)}, &back);
    k = inPlace(url16, [](uvo::abi::HostText* t) { uvo::codecs::DecodeEscapes(t, u'%', true); });
    check(back == text, "URL");
    rows.push_back({"url_decode", "URL decode", "unquote_plus", double(url.size()), c, k, lastShare});
  }

  if (want("qp")) {
    c = command("UVO_EncodeQuotedPrintable", {Value::Text(text), Value::Int(0)}, &qp);
    k = inPlace(units, [](uvo::abi::HostText* t) { uvo::codecs::EncodeQuotedPrintableText(t, false); });
    rows.push_back({"qp_encode", "QP encode", "binascii.b2a_qp", double(text.size()), c, k, lastShare});
    const std::u16string qp16 = uvo::sim::Utf8ToUtf16(qp);
    c = command("UVO_DecodeQuotedPrintable", {Value::Text(qp)}, &back);
    k = inPlace(qp16, [](uvo::abi::HostText* t) { uvo::codecs::DecodeQuotedPrintableText(t); });
    check(back == text, "quoted-printable");
    rows.push_back({"qp_decode", "QP decode", "binascii.a2b_qp", double(qp.size()), c, k, lastShare});
    // The same bytes as a BLOB: the entry point on a fresh host handle per
    // run, and the byte-level decoder alone on a copy of them.
    {
      const std::int32_t number = host.Commands().Find("UVO_DecodeQuotedPrintableBLOB")->number;
      double best = 1e300;
      for (int i = 0; i < 3; ++i) {
        uvo::abi::HostHandle blob = host.NewHandle(qp);
        std::int32_t invalidAt = 0;
        void* parameters[2] = {&blob, &invalidAt};
        std::int64_t slot = 0;
        const auto start = Clock::now();
        host.Entry(number, parameters, &slot);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        back = host.HandleBytes(blob);
        host.DisposeHandle(blob);
      }
      check(back == text, "quoted-printable BLOB");
      std::string copy;
      k = 1e300;
      for (int i = 0; i < 3; ++i) {
        copy = qp;
        const auto start = Clock::now();
        uvo::codecs::QuotedPrintableBytesDecoder().DecodeInPlace(copy.data(), copy.size());
        k = std::min(k, std::chrono::duration<double>(Clock::now() - start).count());
      }
      rows.push_back({"qp_decode", "QP decode BLOB", "binascii.a2b_qp", double(qp.size()), best, k, {}});
    }
  }

  if (want("uu")) {
    c = command("UVO_EncodeUU", {Value::Text(text)}, &uu);
    k = BestSeconds([&] { out16 = uvo::codecs::UUEncodeText(units); });
    rows.push_back({"uu_encode", "uuencode", "binascii.b2a_uu", double(text.size()), c, k, lastShare});
    c = command("UVO_DecodeUU", {Value::Text(uu)}, &back);
    const std::u16string uu16 = uvo::sim::Utf8ToUtf16(uu);
    k = BestSeconds([&] { out16 = uvo::codecs::UUDecodeText(uu16); });
    check(back == text, "uuencode");
    rows.push_back({"uu_decode", "uudecode", "binascii.a2b_uu", double(uu.size()), c, k, lastShare});
  }

  if (want("rot13")) {
    c = command("UVO_Rot13Text", {Value::Text(text)}, &back);
    k = BestSeconds([&] { out16 = uvo::codecs::Rot13(units); });
    rows.push_back({"rot13", "ROT13", "codecs rot13", double(text.size()), c, k, lastShare});
  }

  std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/uvo-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  std::ofstream(dir + "/text", std::ios::binary) << text;
  std::ofstream(dir + "/html", std::ios::binary) << html;
  std::ofstream(dir + "/url", std::ios::binary) << url;
  std::ofstream(dir + "/qp", std::ios::binary) << qp;
  std::ofstream(dir + "/uu", std::ios::binary) << uu;
  const std::map<std::string, double> peer = RunPeer(dir, only);
  for (const char* name : {"text", "html", "url", "qp", "uu"}) std::remove((dir + "/" + name).c_str());
  std::remove(dir.c_str());

  std::printf("Text codecs on %zu MB of text (best of 3), MB/s of input, ratio = UVO / Python\n", megabytes);
  std::printf("arrangements: FourDPackex = entry point on a prepared host text, one host process; "
              "operation = the in-place operation (or text-level function) alone\n");
  std::printf("peers: Python 3 functions named below, on the same text (str) or its UTF-8 bytes, timed inside Python\n");
  std::printf("%-22s %-16s %10s %11s %7s %6s %10s %7s\n", "codec", "Python peer", "Python", "FourDPackex", "ratio",
              "host%", "operation", "ratio");
  for (const Row& r : rows) {
    const double p = peer.at(r.key);
    const double mb = r.inputBytes / 1e6;
    std::printf("%-22s %-16s %10.1f %11.1f %7.2f %5.0f%% %10.1f %7.2f\n", r.name, r.peer, mb / p, mb / r.command,
                p / r.command, 100 * r.share.share, mb / r.codec, p / r.codec);
  }
  for (const Row& r : rows) uvo::bench::PrintHostShare(r.name, r.share);
  for (const Row& r : rows) {
    const double p = peer.at(r.key);
    const std::string name = std::string("text codecs: ") + r.name;
    uvo::bench::PrintRatioLine(name, "entry point", r.peer, p / r.command);
    uvo::bench::PrintRatioLine(name, "operation alone", r.peer, p / r.codec);
  }
  return 0;
}
