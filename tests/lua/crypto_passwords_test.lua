-- Password hash strings both ways with passlib (Debian's python3-passlib):
-- what UVO makes passlib checks, and what passlib makes UVO checks; wrong
-- passwords, strings that are no hash, and costs past UVO's limits.
local check = require "check"
local peer = require "kdf_peer"

local passwords = { "correct horse battery staple", "", "pässwörd ✓", "\u{1F511}", string.rep("long", 300) }
-- Small costs keep the test quick; the format is the same at any cost.
local schemes = { { "scrypt", 4 }, { "pbkdf2-sha256", 1000 }, { "pbkdf2-sha512", 500 }, { "pbkdf2", 700 } }

local tests = {}

function tests.passlib_checks_what_uvo_makes()
  local requests, made = {}, {}
  for _, s in ipairs(schemes) do
    for _, pw in ipairs(passwords) do
      local hash = UVO_PasswordHash(pw, s[1], s[2])
      check.truthy(hash:sub(1, #s[1] + 2) == "$" .. s[1] .. "$", s[1] .. " string: " .. hash)
      check.eq(UVO_PasswordCheck(pw, hash), 1, s[1] .. " checks its own hash")
      check.eq(UVO_PasswordCheck(pw .. "x", hash), 0, s[1] .. " refuses another password")
      requests[#requests + 1] = { "verify", s[1], peer.arg(pw), hash }
      requests[#requests + 1] = { "verify", s[1], peer.arg(pw .. "x"), hash }
      made[#made + 1] = hash
    end
  end
  local answers = peer.ask(requests)
  for i = 1, #made do
    check.eq(answers[2 * i - 1], "True", "passlib accepts " .. made[i])
    check.eq(answers[2 * i], "False", "passlib refuses the wrong password for " .. made[i])
  end
  -- A fresh salt every time.
  check.truthy(UVO_PasswordHash("pw", "scrypt", 4) ~= UVO_PasswordHash("pw", "scrypt", 4), "salts differ")
  check.truthy(UVO_PasswordHash("pw", "pbkdf2-sha256", 0):find("^%$pbkdf2%-sha256%$600000%$"), "default rounds")
  check.truthy(UVO_PasswordHash("pw", "scrypt", 0):find("^%$scrypt%$ln=16,r=8,p=1%$"), "default scrypt cost")
end

function tests.uvo_checks_what_passlib_makes()
  local requests, cases = {}, {}
  for _, s in ipairs(schemes) do
    for _, pw in ipairs(passwords) do
      requests[#requests + 1] = { "hash", s[1], peer.arg(pw), tostring(s[2]) }
      cases[#cases + 1] = { s[1], pw }
    end
  end
  local hashes = peer.ask(requests)
  for i, c in ipairs(cases) do
    check.eq(UVO_PasswordCheck(c[2], hashes[i]), 1, "passlib's " .. hashes[i])
    check.eq(UVO_PasswordCheck(c[2]:sub(2) .. "!", hashes[i]), 0, "wrong password for " .. hashes[i])
  end
end

function tests.strings_that_are_no_hash_and_costs_past_the_limits()
  local good = UVO_PasswordHash("pw", "pbkdf2-sha256", 10)
  local cases = {
    { "", -6 }, { "plain text", -6 }, { "$", -6 }, { "$$", -6 },
    { "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW", -1 }, { "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", -1 },
    { "$pbkdf2-sha256$", -6 }, { "$pbkdf2-sha256$10$", -6 }, { good .. "$extra", -6 },
    { good:gsub("%$10%$", "$010$"), -6 }, { good:gsub("%$10%$", "$-10$"), -6 }, { good:gsub("%$10%$", "$0$"), -3 },
    { good:gsub("%$10%$", "$99999999999$"), -3 }, { good:gsub("%$10%$", "$1x$"), -6 },
    { good:sub(1, -2), -6 }, { good .. "A", -6 }, { good:gsub("%$([^$]*)$", "$%1="), -6 },
    { good:gsub("%$([^$]*)%$([^$]*)$", "$%1!$%2"), -6 },
    { "$scrypt$ln=4,r=8$c2FsdA$" .. string.rep("A", 43), -6 },
    { "$scrypt$r=8,ln=4,p=1$c2FsdA$" .. string.rep("A", 43), -6 },
    { "$scrypt$ln=4,r=8,p=1$c2FsdA$" .. string.rep("A", 42), -6 },
    { "$scrypt$ln=4,r=8,p=1$c2Fs.A$" .. string.rep("A", 43), -6 },
    { "$scrypt$ln=0,r=8,p=1$c2FsdA$" .. string.rep("A", 43), -3 },
    { "$scrypt$ln=4,r=0,p=1$c2FsdA$" .. string.rep("A", 43), -3 },
    { "$scrypt$ln=63,r=8,p=1$c2FsdA$" .. string.rep("A", 43), -3 },
    { "$scrypt$ln=24,r=8,p=1$c2FsdA$" .. string.rep("A", 43), -4 },
    { "$scrypt$ln=14,r=8,p=2000000$c2FsdA$" .. string.rep("A", 43), -4 },
    { "$pbkdf2-sha256$10$" .. string.rep("A", 1368) .. "$" .. good:match("[^$]*$"), -6 },
    { "$pbkdf2-sha256$10$é$abc", -6 },
  }
  for _, c in ipairs(cases) do
    check.eq(check.no_leak(c[1], UVO_PasswordCheck, "pw", c[1]), c[2], "check of " .. c[1]:sub(1, 60))
  end
  -- An empty salt is a salt passlib reads too.
  local empty = UVO_PasswordHash("pw", "pbkdf2-sha256", 10):gsub("%$[^$]*%$([^$]*)$", "$$%1")
  check.truthy(UVO_PasswordCheck("pw", empty) == 0, "empty salt reads (and differs)")
  for _, c in ipairs({ { "bcrypt", 10 }, { "SCRYPT", 4 }, { "", 0 }, { "scrypt", -1 }, { "scrypt", 31 },
    { "scrypt", 20 }, { "pbkdf2-sha256", -5 }, { "pbkdf2-md5", 10 }, { "scrypt\0", 4 } }) do
    check.eq(check.no_leak(c[1], UVO_PasswordHash, "pw", c[1], c[2]), "", "hash with " .. c[1] .. " cost " .. c[2])
  end
end

check.run(tests, "password tests", function(name)
  check.eq(uvo.live_objects().misuse, 0, name .. ": no misuse")
end)
