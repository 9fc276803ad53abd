-- wrk script for deploy/scale-out: banner, logins and searches in turn against the sample
-- directory (examples/users.json), each reply compared with the one it must be, byte for byte.
-- Run it with as many threads as connections: a thread then has one connection, whose
-- replies come in the order of its requests.

local token = "GTkaqwyM85"
local cases = {
  { method = "GET", path = "/", status = 200, type = "text/plain; charset=utf-8", reply = "dornavelt\n" },
  { method = "POST", path = "/login", body = '{"username":"ada.abara","password":"Frost-cedar20"}',
    status = 200, type = "application/json", reply = '{"username":"ada.abara","token":"GTkaqwyM85"}\n' },
  { method = "POST", path = "/login", body = '{"username":"amir.bergstrom","password":"Pebble-falcon46"}',
    status = 200, type = "application/json", reply = '{"username":"amir.bergstrom","token":"LMbP65hPuB"}\n' },
  { method = "POST", path = "/login", body = '{"username":"ada.abara","password":"wrong"}',
    status = 401, type = "text/plain; charset=utf-8", reply = "Login or password incorrect\n" },
  { method = "POST", path = "/references", body = '{"entity":"users","term":"^dmitri"}', auth = true,
    status = 200, type = "text/plain; charset=utf-8",
    reply = '[{"username":"dmitri.haddad","data":"Aopzasl_xbhyag97"},{"username":"dmitri.haddad","data":"Jlkhy.btily57"}]\n' },
  { method = "POST", path = "/references", body = '{"entity":"users","term":"^b"}', auth = true,
    status = 200, type = "text/plain; charset=utf-8",
    reply = '[{"username":"beatriz.castillo","data":"Tlhkvd#nshjply21"},{"username":"bruno.dubois","data":"Rlzayls-dpssvd64"},{"username":"bianca.ueda","data":"Jlkhy#aopzasl81"}]\n' },
  { method = "POST", path = "/references", body = '{"entity":"users","term":"^nobody$"}', auth = true,
    status = 200, type = "text/plain; charset=utf-8", reply = "[]\n" },
}

local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  for _, case in ipairs(cases) do
    local headers = { Host = "dornavelt" }
    if case.body then headers["Content-Type"] = "application/json" end
    if case.auth then headers["Authorization"] = "Bearer " .. token end
    case.request = wrk.format(case.method, case.path, headers, case.body)
  end
  next_case = id % #cases
  sent, right, wrong, failed = 0, 0, 0, 0
  failures_at = {}  -- epoch second -> balancer errors
  wrong_at = {}
end

function request()
  next_case = next_case % #cases + 1
  expected = cases[next_case]
  sent = sent + 1
  return expected.request
end

local function count(at)
  local now = tostring(os.time())
  at[now] = (at[now] or 0) + 1
end

-- Header names are compared without regard to case: HAProxy passes them on in lower case.
local function content_type(headers)
  for name, value in pairs(headers) do
    if name:lower() == "content-type" then return value end
  end
end

function response(status, headers, body)
  if status == expected.status and content_type(headers) == expected.type and body == expected.reply then
    right = right + 1
  elseif status == 502 or status == 503 or status == 504 then
    -- The balancer's own answer: no replica took the request.
    failed = failed + 1
    count(failures_at)
  else
    wrong = wrong + 1
    count(wrong_at)
    if wrong <= 3 then
      io.stderr:write(string.format("wrong reply to %s %s: %d %s\n", expected.method, expected.path, status, body))
    end
  end
end

function done(summary, latency, requests)
  local totals = { sent = 0, right = 0, wrong = 0, failed = 0 }
  local by_second = { failed = {}, wrong = {} }
  for _, thread in ipairs(threads) do
    for key in pairs(totals) do totals[key] = totals[key] + thread:get(key) end
    for second, n in pairs(thread:get("failures_at")) do by_second.failed[second] = (by_second.failed[second] or 0) + n end
    for second, n in pairs(thread:get("wrong_at")) do by_second.wrong[second] = (by_second.wrong[second] or 0) + n end
  end
  local errors = summary.errors
  print(string.format("result sent %d", totals.sent))
  print(string.format("result right %d", totals.right))
  print(string.format("result wrong %d", totals.wrong))
  print(string.format("result failed %d", totals.failed))
  print(string.format("result socket_errors %d", errors.connect + errors.read + errors.write + errors.timeout))
  print(string.format("result seconds %.2f", summary.duration / 1e6))
  for kind, at in pairs(by_second) do
    for second, n in pairs(at) do print(string.format("at %s %s %d", kind, second, n)) end
  end
end
