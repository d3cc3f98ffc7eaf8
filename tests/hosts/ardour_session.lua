-- Headless Ardour session around the VST3 plug-in: add it to a track, process, set "Output level
-- (dB)", save (VKT_SESSION_STEP=save); then, in a second process, load the session and check that
-- value and latency came back (VKT_SESSION_STEP=load). Restarting the engine inside one process
-- for the reload crashes Ardour's own process-graph reset now and then, so each step gets a fresh
-- process. VKT_SESSION_DIR names a fresh directory.
local dir = os.getenv("VKT_SESSION_DIR")
local step = os.getenv("VKT_SESSION_STEP")
local function fail(msg) print("FAIL: " .. msg); io.stdout:flush(); os.exit(1) end
local function near(a, b) return a ~= nil and math.abs(a - b) < 1e-4 end
-- Waits up to 20 s for a condition, so that a loaded machine only makes the test slower.
local function waitFor(cond)
  for _ = 1, 200 do
    if cond() then return true end
    ARDOUR.LuaAPI.usleep(100000)
  end
  return false
end
local function processes(p) return (p:to_insert():get_stats(0, 0, 0, 0)) end

AudioEngine:set_backend("None (Dummy)", "", "")
if step == "save" then
  if not create_session(dir, "vkt", 48000) then fail("no session") end
  local tracks = Session:new_audio_track(1, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order,
                                         ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local proc = ARDOUR.LuaAPI.new_plugin(Session, "Tarvel VKT 50 Preamp", ARDOUR.PluginType.VST3, "")
  if proc:isnil() then fail("plug-in not found") end
  if track:add_processor_by_index(proc, 0, nil, true) ~= 0 then fail("not added") end
  if not waitFor(function() return processes(proc) end) then fail("no process cycles seen") end
  local _, stats = proc:to_insert():get_stats(0, 0, 0, 0)
  print("processed cycles, min/avg us:", stats[1], stats[3])
  -- -6 dB is half way, exact in the single-precision values the host keeps.
  if not ARDOUR.LuaAPI.set_processor_param(proc, 15, -6) then fail("set refused") end
  if not waitFor(function() return near(ARDOUR.LuaAPI.get_processor_param(proc, 15, true), -6) end) then
    fail("value not taken: " .. tostring(ARDOUR.LuaAPI.get_processor_param(proc, 15, true)))
  end
  if proc:signal_latency() ~= 31 then fail("latency " .. tostring(proc:signal_latency())) end
  if Session:save_state("", false, false, false, false, false) ~= 0 then fail("save") end
  print("PASS")
  io.stdout:flush()
  -- Closing the session can leave the Dummy backend joining process threads that wait forever.
  os.exit(0)
end

if not load_session(dir, "vkt") then fail("reload") end
local again = Session:route_by_name("Guitar")
if again:isnil() then fail("track lost") end
local p2 = again:nth_plugin(0)
if p2:isnil() or p2:display_name() ~= "Tarvel VKT 50 Preamp" then fail("plug-in lost") end
-- The host hands the saved state over once the reloaded session runs.
if not waitFor(function() return near(ARDOUR.LuaAPI.get_processor_param(p2, 15, true), -6) end) then
  fail("value after reload: " .. tostring(ARDOUR.LuaAPI.get_processor_param(p2, 15, true)))
end
if p2:signal_latency() ~= 31 then fail("latency after reload " .. tostring(p2:signal_latency())) end
if not waitFor(function() return processes(p2) end) then fail("reloaded plug-in does not process") end
print("PASS")
io.stdout:flush()
os.exit(0)
