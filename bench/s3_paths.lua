-- Request targets for wrk (bench/s3.sh):
--   wrk ... -s bench/s3_paths.lua URL -- TEMPLATE COUNT
-- cycles through the COUNT targets TEMPLATE makes with "%s" replaced by 1 to
-- COUNT, formatted once up front so that each request costs the client the
-- same as a plain wrk run;
--   wrk ... -s bench/s3_paths.lua URL -- TEMPLATE new
-- puts "THREAD-N" in place of "%s", N counting the thread's requests, so that
-- no two requests of the run name the same target.

local thread_count = 0

function setup(thread)
  thread_count = thread_count + 1
  thread:set("thread_id", thread_count)
end

local template, fixed, sent = nil, nil, 0

function init(args)
  template = args[1]
  if template == nil or args[2] == nil then
    error("usage: -- TEMPLATE COUNT|new")
  end
  if args[2] ~= "new" then
    fixed = {}
    for i = 1, tonumber(args[2]) do
      fixed[i] = wrk.format("GET", (template:gsub("%%s", tostring(i))))
    end
  end
end

function request()
  sent = sent + 1
  if fixed then
    return fixed[(sent - 1) % #fixed + 1]
  end
  return wrk.format("GET", (template:gsub("%%s", thread_id .. "-" .. sent)))
end
