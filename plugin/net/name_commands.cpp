// The resolver's settings and the DNS record look-ups: MX, TXT, SRV and the
// raw answer of any type. Each look-up waits through the one wait helper,
// so other host processes run meanwhile.
//
// A look-up's result is the number of records, -1 for a bad argument, or
// for a failed look-up minus the name error number (dns::kNameErrorBase +
// the resolver's status: -12004 not found, -12001 no such records, -12012
// timed out, -12006 refused...); the `error` out-text then holds the
// resolver's own text for it ("Domain name not found"), and the arrays are
// left as they were.
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/host_bridge.h"
#include "host/marshal.h"
#include "net/address.h"
#include "net/dns.h"
#include "net/stream_wait.h"

namespace uvo::commands {

namespace dns = net::dns;
namespace {

inline constexpr std::int32_t kMaxTimeoutMs = 600000;
inline constexpr std::int32_t kMaxAttempts = 20;

// Looks the records of `type` up for the name in argument 1 (host name
// bytes, as UVO_NameToAddress reads them) and waits for the answer: the
// answer message, or the failure's status with its text in the out-text
// argument `errorArgument` (emptied first).
int LookUpRecords(CommandCall& call, int type, int errorArgument, std::vector<std::uint8_t>& answer) {
  SetText(call.Text(errorArgument), std::u16string_view{});
  const std::string name = TextToBytes(TextView(call.Text(1)), abi::kCharsetSystem);
  dns::Lookup lookup;
  lookup.StartRecords(name, type);
  net::WaitForLookup(lookup);
  int status = lookup.Status();
  if (status == dns::kOk) answer = lookup.Answer();
  return status;
}

// The failure result of a look-up, with the resolver's text.
void ReturnNameError(CommandCall& call, int status, int errorArgument) {
  SetText(call.Text(errorArgument), BytesToText(dns::ErrorText(status), abi::kCharsetUTF8));
  call.ReturnLongint(-(dns::kNameErrorBase + status));
}

bool IsArrayOf(const ValueRecord* array, std::uint8_t kind) { return array != nullptr && array->kind == kind; }

// Both arrays sized to `count`, or neither changed (a host that refuses
// the second has the first sized back).
bool ResizeAll(std::initializer_list<ValueRecord*> arrays, std::int32_t count) {
  for (ValueRecord* a : arrays) {
    if (!HostResizeArray(a, count)) return false;
  }
  return true;
}

// A server list as UVO_NameServers takes it: entries separated by commas,
// each an address of either family, the IPv6 one in brackets when a port
// follows, the port 1 to 65535. c-ares itself takes more (a port of 99999
// becomes another port), so the list is checked here first.
bool IsServerList(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (comma != std::string_view::npos && list.empty()) return false;  // a trailing comma
    std::string_view address = entry;
    std::string_view port;
    const std::size_t colon = entry.rfind(':');
    if (!entry.empty() && entry.front() == '[') {
      const std::size_t close = entry.find(']');
      if (close == std::string_view::npos) return false;
      address = entry.substr(1, close - 1);
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':') return false;
        port = entry.substr(close + 2);
        if (port.empty()) return false;
      }
    } else if (colon != std::string_view::npos && entry.find(':') == colon) {
      address = entry.substr(0, colon);  // IPv4 with a port
      port = entry.substr(colon + 1);
      if (port.empty()) return false;
    }
    platform::Endpoint endpoint;
    if (!net::ParseTextAddress(address, 0, endpoint)) return false;
    if (!port.empty()) {
      if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
      const int number = std::stoi(std::string(port));
      if (number < 1 || number > 65535) return false;
    }
  }
  return true;
}

}  // namespace

void UVO_NameTimeout(CommandCall& call) {
  const std::int32_t milliseconds = call.Longint(1);
  const std::int32_t attempts = call.Longint(2);
  if (milliseconds < 0 || milliseconds > kMaxTimeoutMs || attempts < 0 || attempts > kMaxAttempts) {
    call.ReturnLongint(-1);
    return;
  }
  call.ReturnLongint(dns::Configure(milliseconds, attempts, dns::Servers()) == dns::kOk ? 0 : -1);
}

void UVO_NameServers(CommandCall& call) {
  const std::string list = TextToBytes(TextView(call.Text(1)), abi::kCharsetUTF8);
  // A 0 byte would cut the list short without c-ares seeing it.
  if (list.find('\0') != std::string::npos || !IsServerList(list)) {
    call.ReturnLongint(-1);
    return;
  }
  call.ReturnLongint(dns::Configure(dns::TimeoutMs(), dns::Attempts(), list) == dns::kOk ? 0 : -1);
}

void UVO_NameErrorText(CommandCall& call) {
  HostText* result = call.ResultText();
  SetText(result, std::u16string_view{});
  std::int64_t number = call.Longint(1);
  if (number < 0) number = -number;
  const std::int64_t status = number - dns::kNameErrorBase;
  // c-ares' statuses run from 1 to a few dozen; 0 is no error.
  if (status < 1 || status > 99) return;
  SetText(result, BytesToText(dns::ErrorText(static_cast<int>(status)), abi::kCharsetUTF8));
}

void UVO_NameToMX(CommandCall& call) {
  call.ReturnLongint(-1);
  ValueRecord* preferences = call.Array(2);
  ValueRecord* hosts = call.Array(3);
  if (!IsArrayOf(preferences, abi::kKindLongintArray) || !IsArrayOf(hosts, abi::kKindTextArray)) return;
  std::vector<std::uint8_t> answer;
  int status = LookUpRecords(call, dns::kTypeMx, 4, answer);
  std::vector<dns::MxRecord> records;
  if (status == dns::kOk) status = dns::ParseMx(answer, records);
  if (status != dns::kOk) return ReturnNameError(call, status, 4);
  // The arrays are looked up again: the host ran other processes meanwhile.
  preferences = call.Array(2);
  hosts = call.Array(3);
  const auto count = static_cast<std::int32_t>(records.size());
  if (!ResizeAll({preferences, hosts}, count)) return;
  const ArrayElements p(preferences, abi::kKindLongintArray);
  const ArrayElements h(hosts, abi::kKindTextArray);
  for (std::size_t i = 1; i <= records.size() && i <= p.Count() && i <= h.Count(); ++i) {
    p.SetLongint(i, records[i - 1].preference);
    h.SetText(i, BytesToText(records[i - 1].host, abi::kCharsetUTF8));
  }
  call.ReturnLongint(count);
}

void UVO_NameToTXT(CommandCall& call) {
  call.ReturnLongint(-1);
  ValueRecord* texts = call.Array(2);
  if (!IsArrayOf(texts, abi::kKindTextArray)) return;
  std::vector<std::uint8_t> answer;
  int status = LookUpRecords(call, dns::kTypeTxt, 3, answer);
  std::vector<std::string> records;
  if (status == dns::kOk) status = dns::ParseTxt(answer, records);
  if (status != dns::kOk) return ReturnNameError(call, status, 3);
  texts = call.Array(2);
  const auto count = static_cast<std::int32_t>(records.size());
  if (!HostResizeArray(texts, count)) return;
  const ArrayElements t(texts, abi::kKindTextArray);
  for (std::size_t i = 1; i <= records.size() && i <= t.Count(); ++i) {
    t.SetText(i, BytesToText(records[i - 1], abi::kCharsetUTF8));
  }
  call.ReturnLongint(count);
}

void UVO_NameToSRV(CommandCall& call) {
  call.ReturnLongint(-1);
  for (int a = 2; a <= 4; ++a) {
    if (!IsArrayOf(call.Array(a), abi::kKindLongintArray)) return;
  }
  if (!IsArrayOf(call.Array(5), abi::kKindTextArray)) return;
  std::vector<std::uint8_t> answer;
  int status = LookUpRecords(call, dns::kTypeSrv, 6, answer);
  std::vector<dns::SrvRecord> records;
  if (status == dns::kOk) status = dns::ParseSrv(answer, records);
  if (status != dns::kOk) return ReturnNameError(call, status, 6);
  const auto count = static_cast<std::int32_t>(records.size());
  if (!ResizeAll({call.Array(2), call.Array(3), call.Array(4), call.Array(5)}, count)) return;
  const ArrayElements priorities(call.Array(2), abi::kKindLongintArray);
  const ArrayElements weights(call.Array(3), abi::kKindLongintArray);
  const ArrayElements ports(call.Array(4), abi::kKindLongintArray);
  const ArrayElements targets(call.Array(5), abi::kKindTextArray);
  for (std::size_t i = 1; i <= records.size(); ++i) {
    if (i > priorities.Count() || i > weights.Count() || i > ports.Count() || i > targets.Count()) break;
    priorities.SetLongint(i, records[i - 1].priority);
    weights.SetLongint(i, records[i - 1].weight);
    ports.SetLongint(i, records[i - 1].port);
    targets.SetText(i, BytesToText(records[i - 1].target, abi::kCharsetUTF8));
  }
  call.ReturnLongint(count);
}

void UVO_NameToRecords(CommandCall& call) {
  call.ReturnLongint(-1);
  SetText(call.Text(4), std::u16string_view{});
  const std::int32_t type = call.Longint(2);
  if (type < 1 || type > 65535) return;
  if (*call.Blob(3) == nullptr && !StoreBLOBParameter(call, 3, host::HostNewHandle(0))) return;
  std::vector<std::uint8_t> answer;
  const int status = LookUpRecords(call, type, 4, answer);
  if (status != dns::kOk) return ReturnNameError(call, status, 4);
  const auto length = static_cast<std::int32_t>(answer.size());
  if (SetBLOBBytes(*call.Blob(3), answer.data(), length) != length) return;
  call.ReturnLongint(length);
}

}  // namespace uvo::commands
