// Lua values and host values:
//   longint, time           Lua integer from -2^31 to 2^32-1 (the upper half is
//                           the bit pattern of a negative one, as 0xC0000263 for
//                           an IPv4 address); an integral float or numeric
//                           string does too
//   integer                 the same from -2^15 to 2^16-1 (a port above 32767)
//                           A number outside the range, or one that is not
//                           integral, raises an error naming the command and
//                           the parameter: nothing is cut to fit.
//   boolean                 Lua boolean (integers accepted)
//   text                    Lua string in UTF-8, or uvo.utf16(bytes): UTF-16 units
//                           in the machine's byte order, passed as they are
//                           (after uvo.utf16_results(true), texts come back so)
//   BLOB                    Lua string of bytes, nil for no handle
//   date                    {day=, month=, year=}, each within the integer range
//   picture                 list of {type=, data=}, nil for none
//   arrays                  uvo.longint_array{...} and its kin, elements 1..n
// A command returns its result (nil when it has none), then the final value
// of every out and in/out parameter in parameter order. An out array takes
// only its kind from the argument (longint, or text for a text array, when
// the argument is omitted).
#include "lua_binding.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "system.h"

namespace uvo::sim {
namespace {

const char* kArrayKindNames[] = {"longint", "integer", "text", "real"};
const char* kArrayMetatables[] = {"uvo.longint_array", "uvo.integer_array", "uvo.text_array", "uvo.real_array"};
const char* kUtf16Metatable = "uvo.utf16";

// The host lives in the state's extra space, which every Lua thread copies
// from the main one when it is made: no look-up by name per call.
static_assert(LUA_EXTRASPACE >= sizeof(Host*));
Host& HostOf(lua_State* L) {
  Host* host = nullptr;
  std::memcpy(&host, lua_getextraspace(L), sizeof host);
  return *host;
}

// A command's argument values: up to kInline of them in place, so that a
// call builds no vector of its own; only the values in use are made.
class ArgumentValues {
 public:
  static constexpr std::size_t kInline = 12;
  explicit ArgumentValues(std::size_t n) {
    if (n > kInline) heap_.reserve(n);
  }
  ~ArgumentValues() {
    for (std::size_t i = 0; i < size_; ++i) Inline()[i].~Value();
  }
  ArgumentValues(const ArgumentValues&) = delete;
  ArgumentValues& operator=(const ArgumentValues&) = delete;
  void Add(Value v) {
    if (heap_.capacity() > 0) {
      heap_.push_back(std::move(v));
    } else {
      new (&Inline()[size_]) Value(std::move(v));
      ++size_;
    }
  }
  std::span<const Value> Values() const {
    return heap_.capacity() > 0 ? std::span<const Value>(heap_) : std::span<const Value>(Inline(), size_);
  }

 private:
  Value* Inline() { return std::launder(reinterpret_cast<Value*>(storage_)); }
  const Value* Inline() const { return std::launder(reinterpret_cast<const Value*>(storage_)); }
  alignas(Value) unsigned char storage_[kInline * sizeof(Value)];
  std::size_t size_ = 0;
  std::vector<Value> heap_;
};

// Where an argument goes, for the error that refuses it: the command, the
// parameter and what inside it ("element 3", "field day").
struct Place {
  const CommandDesc& command;
  const ParamDesc& param;
  std::string part;
};

[[noreturn]] void Refuse(lua_State* L, const Place& place, const std::string& what) {
  luaL_error(L, "%s: parameter %s%s%s: %s", place.command.name.c_str(), place.param.name.c_str(),
             place.part.empty() ? "" : " ", place.part.c_str(), what.c_str());
  std::abort();  // luaL_error throws (Lua is built as C++) and never gets here
}

// The widths of the host's integer types: a value may be given in the
// signed or the unsigned reading of its bits.
constexpr std::int64_t kLongintLow = INT32_MIN, kLongintHigh = UINT32_MAX;
constexpr std::int64_t kIntegerLow = INT16_MIN, kIntegerHigh = UINT16_MAX;

// An integer argument (nil: 0, a boolean: 0 or 1) that must lie in [low, high].
std::int64_t ToInteger(lua_State* L, int index, std::int64_t low, std::int64_t high, const Place& place) {
  if (lua_isnoneornil(L, index)) return 0;
  if (lua_isboolean(L, index)) return lua_toboolean(L, index) ? 1 : 0;
  int exact = 0;
  const lua_Integer v = lua_tointegerx(L, index, &exact);
  if (!exact) {
    if (!lua_isnumber(L, index)) Refuse(L, place, std::string("integer expected, got ") + luaL_typename(L, index));
    Refuse(L, place, std::string(lua_tostring(L, index)) + " has no integer representation");
  }
  if (v < low || v > high) {
    Refuse(L, place, std::to_string(v) + " does not fit (it takes " + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
  }
  return v;
}

std::string ToBytes(lua_State* L, int index) {
  if (lua_isnoneornil(L, index)) return {};
  std::size_t n = 0;
  if (lua_type(L, index) == LUA_TSTRING) {  // the usual case: no metamethod to consult
    const char* s = lua_tolstring(L, index, &n);
    return std::string(s, n);
  }
  const char* s = luaL_tolstring(L, index, &n);
  std::string out(s, n);
  lua_pop(L, 1);
  return out;
}

int ArrayKindIndex(lua_State* L, int index) {
  if (!lua_getmetatable(L, index)) return -1;
  for (int k = 0; k < 4; ++k) {
    luaL_getmetatable(L, kArrayMetatables[k]);
    const bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    if (same) {
      lua_pop(L, 1);
      return k;
    }
  }
  lua_pop(L, 1);
  return -1;
}

Value ToArray(lua_State* L, int index, const Place& place) {
  const int kind = ArrayKindIndex(L, index);
  if (kind < 0) Refuse(L, place, "array expected (made by uvo.longint_array and its kin)");
  Value v = Value::Array(static_cast<ArrayKind>(kind));
  const lua_Integer n = luaL_len(L, index);
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_geti(L, index, i);
    switch (v.arrayKind) {
      case ArrayKind::Text: v.texts.push_back(ToBytes(L, -1)); break;
      case ArrayKind::Real: v.reals.push_back(lua_tonumber(L, -1)); break;
      default: {
        const Place element{place.command, place.param, "element " + std::to_string(i)};
        v.numbers.push_back(v.arrayKind == ArrayKind::Integer ? ToInteger(L, -1, kIntegerLow, kIntegerHigh, element)
                                                              : ToInteger(L, -1, kLongintLow, kLongintHigh, element));
        break;
      }
    }
    lua_pop(L, 1);
  }
  return v;
}

PictureValue ToPicture(lua_State* L, int index) {
  luaL_checktype(L, index, LUA_TTABLE);
  PictureValue picture;
  const lua_Integer n = luaL_len(L, index);
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_geti(L, index, i);
    luaL_checktype(L, -1, LUA_TTABLE);
    lua_getfield(L, -1, "type");
    lua_getfield(L, -2, "data");
    picture.push_back({ToBytes(L, -2), ToBytes(L, -1)});
    lua_pop(L, 3);
  }
  return picture;
}

Value ToValue(lua_State* L, int index, const CommandDesc& command, const ParamDesc& param) {
  if (lua_isnoneornil(L, index) && param.type != ParamType::Blob && param.type != ParamType::Picture) return Value();
  const Place place{command, param, ""};
  switch (param.type) {
    case ParamType::Longint:
    case ParamType::Time:
      return Value::Int(ToInteger(L, index, kLongintLow, kLongintHigh, place));
    case ParamType::Integer:
      return Value::Int(ToInteger(L, index, kIntegerLow, kIntegerHigh, place));
    case ParamType::Boolean:
      return Value::Int(ToInteger(L, index, INT64_MIN, INT64_MAX, place));
    case ParamType::Text:
      if (lua_type(L, index) == LUA_TUSERDATA && luaL_testudata(L, index, kUtf16Metatable) != nullptr) {
        std::size_t n = 0;
        lua_getiuservalue(L, index, 1);
        const char* units = lua_tolstring(L, -1, &n);
        Value v = Value::Utf16Text(std::string(units, n));
        lua_pop(L, 1);
        return v;
      }
      return Value::Text(ToBytes(L, index));
    case ParamType::Blob:
      return lua_isnoneornil(L, index) ? Value::Nil() : Value::Blob(ToBytes(L, index));
    case ParamType::Picture:
      return lua_isnoneornil(L, index) ? Value::Nil() : Value::Picture(ToPicture(L, index));
    case ParamType::Date: {
      luaL_checktype(L, index, LUA_TTABLE);
      lua_getfield(L, index, "day");
      lua_getfield(L, index, "month");
      lua_getfield(L, index, "year");
      const auto field = [&](int at, const char* name) {
        return static_cast<int>(ToInteger(L, at, INT16_MIN, INT16_MAX, Place{command, param, std::string("field ") + name}));
      };
      Value v = Value::Date(field(-3, "day"), field(-2, "month"), field(-1, "year"));
      lua_pop(L, 3);
      return v;
    }
    default:
      return ToArray(L, index, place);
  }
}

void PushPicture(lua_State* L, const PictureValue& picture) {
  lua_createtable(L, static_cast<int>(picture.size()), 0);
  for (std::size_t i = 0; i < picture.size(); ++i) {
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, picture[i].type.data(), picture[i].type.size());
    lua_setfield(L, -2, "type");
    lua_pushlstring(L, picture[i].data.data(), picture[i].data.size());
    lua_setfield(L, -2, "data");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

void PushValue(lua_State* L, const Value& v, ParamType type) {
  switch (v.kind) {
    case Value::Kind::Nil: lua_pushnil(L); return;
    case Value::Kind::Integer:
      if (type == ParamType::Boolean) lua_pushboolean(L, v.integer != 0);
      else lua_pushinteger(L, v.integer);
      return;
    case Value::Kind::Boolean: lua_pushboolean(L, v.boolean); return;
    case Value::Kind::Text:
    case Value::Kind::Blob:
      if (v.delivered) {
        lua_pushvalue(L, static_cast<int>(v.integer));
      } else {
        lua_pushlstring(L, v.bytes.data(), v.bytes.size());
      }
      return;
    case Value::Kind::Date:
      lua_createtable(L, 0, 3);
      lua_pushinteger(L, v.day);
      lua_setfield(L, -2, "day");
      lua_pushinteger(L, v.month);
      lua_setfield(L, -2, "month");
      lua_pushinteger(L, v.year);
      lua_setfield(L, -2, "year");
      return;
    case Value::Kind::Picture: PushPicture(L, v.picture); return;
    case Value::Kind::Array: {
      const std::size_t n = v.arrayKind == ArrayKind::Text ? v.texts.size()
                            : v.arrayKind == ArrayKind::Real ? v.reals.size()
                                                             : v.numbers.size();
      lua_createtable(L, static_cast<int>(n), 0);
      for (std::size_t i = 0; i < n; ++i) {
        switch (v.arrayKind) {
          case ArrayKind::Text: lua_pushlstring(L, v.texts[i].data(), v.texts[i].size()); break;
          case ArrayKind::Real: lua_pushnumber(L, v.reals[i]); break;
          default: lua_pushinteger(L, v.numbers[i]); break;
        }
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
      }
      luaL_setmetatable(L, kArrayMetatables[static_cast<int>(v.arrayKind)]);
      return;
    }
  }
}

// The BLOBs a call reads back become Lua strings straight from the host's
// handles (Host::BlobSink): each is made in a protected call, so that a
// failed allocation cannot leave the call's host storage behind, and waits
// on the stack below the results until they are pushed.
struct BlobStrings {
  lua_State* L;
  int made = 0;
  bool failed = false;
};

int PushBytes(lua_State* L) {
  const auto* bytes = static_cast<const std::string_view*>(lua_touserdata(L, 1));
  lua_pushlstring(L, bytes->data(), bytes->size());
  return 1;
}

std::int64_t MakeBlobString(void* context, std::string_view bytes) {
  auto* strings = static_cast<BlobStrings*>(context);
  lua_State* L = strings->L;
  if (strings->failed || !lua_checkstack(L, 3)) {
    strings->failed = true;
    return 0;
  }
  lua_pushcfunction(L, PushBytes);
  lua_pushlightuserdata(L, &bytes);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    strings->failed = true;
    return 0;
  }
  ++strings->made;
  return lua_gettop(L);
}

// Calls a command with the Lua arguments from `first` on.
int CallCommand(lua_State* L, const CommandDesc& command, int first) {
  Host& host = HostOf(L);
  ArgumentValues arguments(command.parameters.size());
  for (std::size_t i = 0; i < command.parameters.size(); ++i) {
    arguments.Add(ToValue(L, first + static_cast<int>(i), command, command.parameters[i]));
  }
  const int base = lua_gettop(L);
  BlobStrings blobs{L};
  CallOutcome outcome;
  try {
    outcome = host.Call(command, arguments.Values(), MakeBlobString, &blobs);
  } catch (const std::exception& e) {
    return luaL_error(L, "%s: %s", command.name.c_str(), e.what());
  }
  if (blobs.failed) return luaL_error(L, "%s: no memory for a BLOB it gave back", command.name.c_str());
  int pushed = 1;
  const ParamType resultType = command.result == ResultType::Text      ? ParamType::Text
                               : command.result == ResultType::Blob    ? ParamType::Blob
                               : command.result == ResultType::Picture ? ParamType::Picture
                                                                       : ParamType::Longint;
  PushValue(L, outcome.result, resultType);
  std::size_t out = 0;
  for (const auto& param : command.parameters) {
    if (!param.Writes()) continue;
    PushValue(L, outcome.outputs[out++], param.type);
    ++pushed;
  }
  if (blobs.made > 0) {
    lua_rotate(L, base + 1, -blobs.made);
    lua_pop(L, blobs.made);
  }
  return pushed;
}

int CommandFunction(lua_State* L) {
  const auto* command = static_cast<const CommandDesc*>(lua_touserdata(L, lua_upvalueindex(1)));
  return CallCommand(L, *command, 1);
}

int UvoCall(lua_State* L) {
  Host& host = HostOf(L);
  const CommandDesc* command = lua_isinteger(L, 1)
                                   ? host.Commands().Find(static_cast<std::int32_t>(lua_tointeger(L, 1)))
                                   : host.Commands().Find(std::string_view(luaL_checkstring(L, 1)));
  if (command == nullptr) return luaL_error(L, "no such command: %s", luaL_tolstring(L, 1, nullptr));
  return CallCommand(L, *command, 2);
}

template <int Kind>
int MakeArray(lua_State* L) {
  lua_newtable(L);
  if (lua_istable(L, 1)) {
    const lua_Integer n = luaL_len(L, 1);
    for (lua_Integer i = 1; i <= n; ++i) {
      lua_geti(L, 1, i);
      lua_rawseti(L, -2, i);
    }
  }
  luaL_setmetatable(L, kArrayMetatables[Kind]);
  return 1;
}

int ArrayKindName(lua_State* L) {
  const int kind = lua_istable(L, 1) ? ArrayKindIndex(L, 1) : -1;
  if (kind < 0) lua_pushnil(L);
  else lua_pushstring(L, kArrayKindNames[kind]);
  return 1;
}

// uvo.utf16(bytes): a text argument given as its UTF-16 units in the
// machine's byte order (an odd last byte is dropped), so that unpaired
// surrogates reach the plug-in as they are.
int UvoUtf16(lua_State* L) {
  std::size_t n = 0;
  luaL_checklstring(L, 1, &n);
  lua_newuserdatauv(L, 0, 1);
  lua_pushlstring(L, lua_tostring(L, 1), n - n % 2);
  lua_setiuservalue(L, -2, 1);
  luaL_setmetatable(L, kUtf16Metatable);
  return 1;
}

// uvo.utf16_results(on): from now on texts come back as their UTF-16 units
// (on) or in UTF-8 (off). Returns the old setting.
int UvoUtf16Results(lua_State* L) {
  lua_pushboolean(L, HostOf(L).ReturnTextsAsUtf16(lua_toboolean(L, 1) != 0));
  return 1;
}

int UvoPicture(lua_State* L) {
  std::size_t n = 0;
  const char* bytes = luaL_checklstring(L, 1, &n);
  PictureValue picture = Host::PictureFromBytes(std::string_view(bytes, n));
  if (picture.empty()) lua_pushnil(L);
  else PushPicture(L, picture);
  return 1;
}

// A spawned host process runs its function on a Lua thread of its own; the
// turn-taking of the processes keeps one Lua thread running at a time.
int UvoSpawn(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  Host& host = HostOf(L);
  const int nargs = lua_gettop(L) - 1;
  lua_State* thread = lua_newthread(L);
  const int anchor = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_xmove(L, thread, 0);
  for (int i = 1; i <= nargs + 1; ++i) lua_pushvalue(L, i);
  lua_xmove(L, thread, nargs + 1);
  // The anchor is let go through the main thread, which lives as long as the
  // state: the spawning process may have ended, and its thread been
  // collected, before this one ends.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* main = lua_tothread(L, -1);
  lua_pop(L, 1);
  const int id = host.Processes().Spawn([main, thread, anchor, nargs] {
    const int status = lua_pcall(thread, nargs, 0, 0);
    std::string error;
    if (status != LUA_OK) error = lua_tostring(thread, -1) ? lua_tostring(thread, -1) : "error";
    luaL_unref(main, LUA_REGISTRYINDEX, anchor);
    if (status != LUA_OK) throw std::runtime_error(error);
  });
  lua_pushinteger(L, id);
  return 1;
}

int UvoJoin(lua_State* L) {
  Host& host = HostOf(L);
  try {
    if (lua_isnoneornil(L, 1)) {
      host.Processes().JoinAll();
      if (auto error = host.Processes().FirstError()) return luaL_error(L, "%s", error->c_str());
    } else {
      const int id = static_cast<int>(luaL_checkinteger(L, 1));
      host.Processes().Join(id);
      if (auto error = host.Processes().TakeError(id)) return luaL_error(L, "process %d: %s", id, error->c_str());
    }
  } catch (const std::exception& e) {
    return luaL_error(L, "%s", e.what());
  }
  return 0;
}

int UvoYield(lua_State* L) {
  HostOf(L).Processes().Yield();
  return 0;
}

int UvoDelay(lua_State* L) {
  Host& host = HostOf(L);
  host.Processes().Delay(host.Processes().Current(), luaL_optinteger(L, 1, 0));
  return 0;
}

// uvo.now(): seconds on a monotonic clock, with sub-millisecond precision
// (the gaps between a process's turns).
int UvoNow(lua_State* L) {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  lua_pushnumber(L, std::chrono::duration<double>(since).count());
  return 1;
}

int UvoProcesses(lua_State* L) {
  lua_pushinteger(L, HostOf(L).Processes().LiveCount());
  return 1;
}

// uvo.handovers(): how many times the turn has passed from one host
// process to another so far (what a wait's hand-overs cost).
int UvoHandOvers(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(HostOf(L).Processes().HandOvers()));
  return 1;
}

// uvo.resolve(path): the path with every link, "." and ".." resolved, its
// kind ("file", "folder" or "other") and its size in bytes; nil and the
// system's message when it does not exist. What the host's own file
// functions tell a script (a server keeping requests inside its folder).
int UvoResolve(lua_State* L) {
  std::string error;
  const auto resolved = system::Resolve(luaL_checkstring(L, 1), error);
  if (!resolved) {
    lua_pushnil(L);
    lua_pushstring(L, error.c_str());
    return 2;
  }
  lua_pushstring(L, resolved->path.c_str());
  lua_pushstring(L, resolved->kind);
  lua_pushinteger(L, static_cast<lua_Integer>(resolved->size));
  return 3;
}

// uvo.file_security(path): {owner, user, protected, entries = {{kind, sid,
// mask}...}} as Windows' security gives it, or nil and the reason (always on
// POSIX systems).
int UvoFileSecurity(lua_State* L) {
  std::string error;
  const auto security = system::SecurityOf(luaL_checkstring(L, 1), error);
  if (!security) {
    lua_pushnil(L);
    lua_pushstring(L, error.c_str());
    return 2;
  }
  lua_createtable(L, 0, 4);
  lua_pushstring(L, security->owner.c_str());
  lua_setfield(L, -2, "owner");
  lua_pushstring(L, security->user.c_str());
  lua_setfield(L, -2, "user");
  lua_pushboolean(L, security->isProtected);
  lua_setfield(L, -2, "protected");
  lua_createtable(L, static_cast<int>(security->entries.size()), 0);
  for (std::size_t i = 0; i < security->entries.size(); ++i) {
    const auto& entry = security->entries[i];
    lua_createtable(L, 0, 3);
    lua_pushstring(L, entry.kind);
    lua_setfield(L, -2, "kind");
    lua_pushstring(L, entry.sid.c_str());
    lua_setfield(L, -2, "sid");
    lua_pushinteger(L, static_cast<lua_Integer>(entry.mask));
    lua_setfield(L, -2, "mask");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "entries");
  return 1;
}

int UvoCurrent(lua_State* L) {
  lua_pushinteger(L, HostOf(L).Processes().Current());
  return 1;
}

int UvoLiveObjects(lua_State* L) {
  const LiveObjects live = HostOf(L).Live();
  lua_createtable(L, 0, 4);
  lua_pushinteger(L, live.handles);
  lua_setfield(L, -2, "handles");
  lua_pushinteger(L, live.texts);
  lua_setfield(L, -2, "texts");
  lua_pushinteger(L, live.pictures);
  lua_setfield(L, -2, "pictures");
  lua_pushinteger(L, live.misuse);
  lua_setfield(L, -2, "misuse");
  return 1;
}

int UvoSetData(lua_State* L) {
  const auto item = static_cast<std::int16_t>(luaL_checkinteger(L, 1));
  if (lua_isnoneornil(L, 2)) HostOf(L).ClearData(item);
  else HostOf(L).SetData(item, ToBytes(L, 2));
  return 0;
}

int UvoData(lua_State* L) {
  auto bytes = HostOf(L).Data(static_cast<std::int16_t>(luaL_checkinteger(L, 1)));
  if (bytes) lua_pushlstring(L, bytes->data(), bytes->size());
  else lua_pushnil(L);
  return 1;
}

int UvoInit(lua_State* L) {
  HostOf(L).Init();
  return 0;
}

int UvoDeinit(lua_State* L) {
  HostOf(L).Deinit();
  return 0;
}

// uvo.fail(operation, nth [, count [, error]]): the nth call of the host
// operation from now on fails, and count - 1 calls after it.
int UvoFail(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  auto op = HostOpFromName(name);
  if (!op) return luaL_error(L, "no host operation named %s", name);
  HostOf(L).FailNth(*op, static_cast<int>(luaL_checkinteger(L, 2)), static_cast<int>(luaL_optinteger(L, 3, 1)),
                    static_cast<std::int16_t>(luaL_optinteger(L, 4, kErrMemory)));
  return 0;
}

int UvoClearFailures(lua_State* L) {
  HostOf(L).ClearFailures();
  return 0;
}

// uvo.fired(operation): how many injected failures of the operation fired
// since it was last armed with uvo.fail (clear_failures keeps the count).
int UvoFired(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  auto op = HostOpFromName(name);
  if (!op) return luaL_error(L, "no host operation named %s", name);
  lua_pushinteger(L, HostOf(L).Fired(*op));
  return 1;
}

}  // namespace

void OpenUvo(lua_State* L, Host& host) {
  Host* address = &host;
  std::memcpy(lua_getextraspace(L), &address, sizeof address);
  for (const char* name : kArrayMetatables) {
    luaL_newmetatable(L, name);
    lua_pop(L, 1);
  }
  luaL_newmetatable(L, kUtf16Metatable);
  lua_pop(L, 1);

  lua_newtable(L);
  const luaL_Reg functions[] = {
      {"call", UvoCall},
      {"spawn", UvoSpawn},
      {"join", UvoJoin},
      {"yield", UvoYield},
      {"delay", UvoDelay},
      {"current", UvoCurrent},
      {"processes", UvoProcesses},
      {"handovers", UvoHandOvers},
      {"now", UvoNow},
      {"resolve", UvoResolve},
      {"file_security", UvoFileSecurity},
      {"live_objects", UvoLiveObjects},
      {"set_data", UvoSetData},
      {"data", UvoData},
      {"init", UvoInit},
      {"deinit", UvoDeinit},
      {"fail", UvoFail},
      {"clear_failures", UvoClearFailures},
      {"fired", UvoFired},
      {"picture", UvoPicture},
      {"utf16", UvoUtf16},
      {"utf16_results", UvoUtf16Results},
      {"longint_array", MakeArray<0>},
      {"integer_array", MakeArray<1>},
      {"text_array", MakeArray<2>},
      {"real_array", MakeArray<3>},
      {"array_kind", ArrayKindName},
      {nullptr, nullptr},
  };
  luaL_setfuncs(L, functions, 0);
  lua_pushstring(L, host.PluginPath().c_str());
  lua_setfield(L, -2, "plugin");

  // uvo.commands: {number=, name=, result=, parameters={{name=, type=, direction=}...}} per command.
  static const char* kTypeNames[] = {"longint", "integer", "boolean", "time", "date", "text", "blob",
                                     "picture", "longint_array", "integer_array", "text_array", "real_array",
                                     "number_array"};
  static const char* kDirectionNames[] = {"in", "out", "inout"};
  static const char* kResultNames[] = {"none", "longint", "text", "blob", "picture"};
  const auto& commands = host.Commands().commands;
  lua_createtable(L, static_cast<int>(commands.size()), 0);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const CommandDesc& c = commands[i];
    lua_createtable(L, 0, 4);
    lua_pushinteger(L, c.number);
    lua_setfield(L, -2, "number");
    lua_pushstring(L, c.name.c_str());
    lua_setfield(L, -2, "name");
    lua_pushstring(L, kResultNames[static_cast<int>(c.result)]);
    lua_setfield(L, -2, "result");
    lua_createtable(L, static_cast<int>(c.parameters.size()), 0);
    for (std::size_t p = 0; p < c.parameters.size(); ++p) {
      lua_createtable(L, 0, 3);
      lua_pushstring(L, c.parameters[p].name.c_str());
      lua_setfield(L, -2, "name");
      lua_pushstring(L, kTypeNames[static_cast<int>(c.parameters[p].type)]);
      lua_setfield(L, -2, "type");
      lua_pushstring(L, kDirectionNames[static_cast<int>(c.parameters[p].direction)]);
      lua_setfield(L, -2, "direction");
      lua_rawseti(L, -2, static_cast<lua_Integer>(p + 1));
    }
    lua_setfield(L, -2, "parameters");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lua_setfield(L, -2, "commands");
  lua_setglobal(L, "uvo");

  for (const CommandDesc& c : commands) {
    lua_pushlightuserdata(L, const_cast<CommandDesc*>(&c));
    lua_pushcclosure(L, CommandFunction, 1);
    lua_setglobal(L, c.name.c_str());
  }
}

}  // namespace uvo::sim
