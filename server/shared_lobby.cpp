// The shared lobby's Redis commands. Each change of more than one key is a Lua
// script, which Redis runs atomically: no other node's command comes between
// its steps.
#include "server/shared_lobby.h"

#include <hiredis/hiredis.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chess {

namespace {

constexpr const char* OffersKey = "chess:offers";
constexpr const char* OfferKeyPrefix = "chess:offer:";

// The offer, as both offering scripts end: KEYS[1] the set, KEYS[2] the
// offer's key; the arguments are the id, the relay address and the time to
// live in ms. The score is Redis's own clock, so that nodes whose clocks
// differ still agree on which offer is oldest.
constexpr std::string_view OfferFunction = R"lua(
local function offer(id, addr, ttl)
  local t = redis.call('TIME')
  redis.call('SET', KEYS[2], addr, 'PX', ttl)
  redis.call('ZADD', KEYS[1], t[1] * 1000 + math.floor(t[2] / 1000), id)
  return 1
end
)lua";

// ARGV: id, relay address, ttl.
const std::string OfferScript =
    std::string(OfferFunction) + "return offer(ARGV[1], ARGV[2], ARGV[3])\n";

// The claim, as both claiming scripts begin: KEYS[1] the set; ARGV[1] the
// key prefix, ARGV[2] the claimer's own prefix. Walks the offers oldest first
// (a node offers at most its one waiting player, so the set stays as small as
// the fleet): one whose key has expired is a crashed or slow node's and is
// dropped; the first live one not the claimer's own is deleted (which makes
// the claimer its owner) and returned as {id, relay address}.
constexpr std::string_view ClaimLoop = R"lua(
local own = ARGV[2]
for _, id in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  local key = ARGV[1] .. id
  local addr = redis.call('GET', key)
  if not addr then
    redis.call('ZREM', KEYS[1], id)
  elseif own == '' or string.sub(id, 1, #own) ~= own then
    redis.call('DEL', key)
    redis.call('ZREM', KEYS[1], id)
    return {id, addr}
  end
end
)lua";

// The claim alone: false when there is nothing to claim.
const std::string ClaimScript = std::string(ClaimLoop) + "return false\n";

// The claim, and when it finds nothing, the offer, in one step: KEYS[1] the
// set, KEYS[2] the new offer's key; ARGV: key prefix, own prefix, id, relay
// address, ttl. Two nodes whose players start waiting at the same moment can
// then never both offer without one of them seeing the other's offer: the
// later script claims the earlier one's. Returns {id, address} or 1.
const std::string ClaimOrOfferScript = std::string(OfferFunction) + std::string(ClaimLoop) +
                                       "return offer(ARGV[3], ARGV[4], ARGV[5])\n";

// KEYS[1] the set, KEYS[2] the offer's key. 1 when this call removed the key.
constexpr const char* WithdrawScript = R"lua(
redis.call('ZREM', KEYS[1], ARGV[1])
return redis.call('DEL', KEYS[2])
)lua";

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

Error refused(const redisReply* reply) {
  return Error{"the lobby refused a command: " + std::string(reply->str, reply->len)};
}

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

SharedLobby::SharedLobby(std::string host, std::uint16_t port, std::chrono::milliseconds timeout,
                         LobbyCredentials credentials)
    : host_(std::move(host)),
      port_(port),
      timeout_(timeout),
      credentials_(std::move(credentials)) {}

SharedLobby::~SharedLobby() {
  disconnect();
}

void SharedLobby::disconnect() {
  if (context_) redisFree(context_);
  context_ = nullptr;
}

std::optional<Error> SharedLobby::connect() {
  if (context_) return std::nullopt;
  const timeval tv = toTimeval(timeout_);
  redisContext* c = redisConnectWithTimeout(host_.empty() ? "127.0.0.1" : host_.c_str(), port_, tv);
  if (c == nullptr) return Error{"cannot reach the lobby: out of memory"};
  if (c->err) {
    Error err{std::string("cannot reach the lobby: ") + c->errstr};
    redisFree(c);
    return err;
  }
  redisSetTimeout(c, tv);
  if (!credentials_.Password.empty()) {
    // The password goes as an argument of its own, never through a format.
    std::vector<const char*> argv = {"AUTH"};
    std::vector<size_t> lens = {4};
    for (const std::string* field : {&credentials_.User, &credentials_.Password}) {
      if (field->empty()) continue;
      argv.push_back(field->data());
      lens.push_back(field->size());
    }
    redisReply* raw = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    std::string why;
    if (raw == nullptr) {
      why = std::string("lost the lobby: ") + (c->err ? c->errstr : "no reply");
    } else if (raw->type == REDIS_REPLY_ERROR) {
      // Redis's own words (WRONGPASS ...), which never repeat the password.
      why = "the lobby refused the password: " + std::string(raw->str, raw->len);
    }
    if (raw) freeReplyObject(raw);
    if (!why.empty()) {
      redisFree(c);
      return Error{why};
    }
  }
  context_ = c;
  return std::nullopt;
}

namespace {

// Runs one script and returns its reply, or an error with the connection
// dropped (a time-out leaves a reply in flight that must not be read as the
// next one's).
Expected<Reply> runScript(redisContext*& context, const char* script,
                          std::initializer_list<std::string> keys,
                          std::initializer_list<std::string> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  const std::string count = std::to_string(keys.size());
  auto add = [&](const std::string& s) {
    argv.push_back(s.data());
    lens.push_back(s.size());
  };
  static const std::string eval = "EVAL";
  const std::string body = script;
  add(eval);
  add(body);
  add(count);
  for (const std::string& k : keys) add(k);
  for (const std::string& a : args) add(a);
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!reply) {
    Error err{std::string("lost the lobby: ") + (context->err ? context->errstr : "no reply")};
    redisFree(context);
    context = nullptr;
    return {{}, err};
  }
  if (reply->type == REDIS_REPLY_ERROR) return {{}, refused(reply.get())};
  return {std::move(reply), std::nullopt};
}

}  // namespace

std::optional<Error> SharedLobby::Offer(const std::string& id, const std::string& relayAddress,
                                        std::chrono::milliseconds ttl) {
  if (auto err = connect()) return err;
  auto r = runScript(context_, OfferScript.c_str(), {OffersKey, OfferKeyPrefix + id},
                     {id, relayAddress, std::to_string(ttl.count())});
  return r.Err;
}

Expected<bool> SharedLobby::Refresh(const std::string& id, std::chrono::milliseconds ttl) {
  if (auto err = connect()) return {false, err};
  Reply reply(
      static_cast<redisReply*>(redisCommand(context_, "PEXPIRE %s%s %lld", OfferKeyPrefix,
                                            id.c_str(), static_cast<long long>(ttl.count()))));
  if (!reply) {
    Error err{std::string("lost the lobby: ") + (context_->err ? context_->errstr : "no reply")};
    disconnect();
    return {false, err};
  }
  if (reply->type == REDIS_REPLY_ERROR) return {false, refused(reply.get())};
  return {reply->type == REDIS_REPLY_INTEGER && reply->integer == 1, std::nullopt};
}

Expected<bool> SharedLobby::Withdraw(const std::string& id) {
  if (auto err = connect()) return {false, err};
  auto r = runScript(context_, WithdrawScript, {OffersKey, OfferKeyPrefix + id}, {id});
  if (!r.ok()) return {false, r.Err};
  return {r.Value->type == REDIS_REPLY_INTEGER && r.Value->integer == 1, std::nullopt};
}

namespace {

// The {id, address} a claim returns, or nothing for any other reply.
std::optional<LobbyOffer> claimedOffer(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return std::nullopt;
  const redisReply* id = reply->element[0];
  const redisReply* addr = reply->element[1];
  if (id->type != REDIS_REPLY_STRING || addr->type != REDIS_REPLY_STRING) return std::nullopt;
  return LobbyOffer{std::string(id->str, id->len), std::string(addr->str, addr->len)};
}

}  // namespace

Expected<std::optional<LobbyOffer>> SharedLobby::Claim(const std::string& ownPrefix) {
  if (auto err = connect()) return {std::nullopt, err};
  auto r = runScript(context_, ClaimScript.c_str(), {OffersKey}, {OfferKeyPrefix, ownPrefix});
  if (!r.ok()) return {std::nullopt, r.Err};
  return {claimedOffer(r.Value.get()), std::nullopt};
}

Expected<std::optional<LobbyOffer>> SharedLobby::ClaimOrOffer(const std::string& ownPrefix,
                                                              const std::string& id,
                                                              const std::string& relayAddress,
                                                              std::chrono::milliseconds ttl) {
  if (auto err = connect()) return {std::nullopt, err};
  auto r = runScript(context_, ClaimOrOfferScript.c_str(), {OffersKey, OfferKeyPrefix + id},
                     {OfferKeyPrefix, ownPrefix, id, relayAddress, std::to_string(ttl.count())});
  if (!r.ok()) return {std::nullopt, r.Err};
  return {claimedOffer(r.Value.get()), std::nullopt};
}

std::optional<Error> SharedLobby::Ping() {
  if (auto err = connect()) return err;
  Reply reply(static_cast<redisReply*>(redisCommand(context_, "PING")));
  if (!reply) {
    Error err{std::string("lost the lobby: ") + (context_->err ? context_->errstr : "no reply")};
    disconnect();
    return err;
  }
  // A lobby that wants a password this node lacks answers, but refuses.
  if (reply->type == REDIS_REPLY_ERROR) return refused(reply.get());
  return std::nullopt;
}

}  // namespace chess
