-- Run by ardour7-lua on the "None (Dummy)" backend: makes a session with a mono track that plays a tone
-- through the plugin, and saves it for ardour7-export to render. Everything comes from the environment:
--   VERINEL_SESSION_DIR, VERINEL_SESSION_NAME   where the session goes (the folder must not exist)
--   VERINEL_RATE_HZ                             session rate
--   VERINEL_TONE_HZ, VERINEL_TONE_SECONDS       the tone: a sine from Ardour's own generator, SinGen
--   VERINEL_TONE_START_SAMPLES                  where the tone's region starts on the timeline
--   VERINEL_SESSION_END_SAMPLES                 end of the session range that the export renders
--   VERINEL_PLUGIN_URI                          the LV2 plugin put on the track
--   VERINEL_CONTROLS                            "INDEX=VALUE ..." for the plugin, INDEX counting its
--                                               control ports (inputs and outputs) from 0, as Ardour does
-- Prints "saved" when done; any failure ends the script with an error.
local function env(name)
	local value = os.getenv(name)
	assert(value and value ~= "", "missing " .. name)
	return value
end

local dir = env("VERINEL_SESSION_DIR")
local name = env("VERINEL_SESSION_NAME")
local rate = tonumber(env("VERINEL_RATE_HZ"))
local toneHz = tonumber(env("VERINEL_TONE_HZ"))
local toneSamples = math.floor(tonumber(env("VERINEL_TONE_SECONDS")) * rate)
local toneStart = tonumber(env("VERINEL_TONE_START_SAMPLES"))
local sessionEnd = tonumber(env("VERINEL_SESSION_END_SAMPLES"))

AudioEngine:set_backend("None (Dummy)", "", "")
local session = create_session(dir, name, rate)
assert(session, "could not create the session")

-- The tone: a track running SinGen, bounced into a region. SinGen eases its gain in from silence, so a
-- first bounce warms it up and the second one starts at full level.
local generator = Session:new_audio_track(1, 1, nil, 1, "generator", -1, ARDOUR.TrackMode.Normal, true):front()
local sine = ARDOUR.LuaAPI.new_luaproc(Session, "SinGen")
assert(not sine:isnil(), "no SinGen")
generator:add_processor_by_index(sine, 0, nil, true)
ARDOUR.LuaAPI.set_processor_param(sine, 0, toneHz)
ARDOUR.LuaAPI.set_processor_param(sine, 1, -12)
generator:bounce_range(0, toneSamples, ARDOUR.InterThreadInfo(), generator:main_outs(), false, "warm-up")
local tone = generator:bounce_range(0, toneSamples, ARDOUR.InterThreadInfo(), generator:main_outs(), false, "tone")
assert(not tone:isnil(), "the bounce failed")
generator:remove_processor(sine, nil, true)
generator:set_active(false, nil)

-- The track under test: the tone's region, then the plugin with its controls.
local track = Session:new_audio_track(1, 2, nil, 1, "voice", -1, ARDOUR.TrackMode.Normal, true):front()
track:playlist():add_region(tone, Temporal.timepos_t(toneStart), 1, false, 0, 0, false)
local plugin = ARDOUR.LuaAPI.new_plugin(Session, env("VERINEL_PLUGIN_URI"), ARDOUR.PluginType.LV2, "")
assert(not plugin:isnil(), "Ardour did not load the plugin")
assert(track:add_processor_by_index(plugin, 0, nil, true) == 0, "the plugin did not fit the track")
for index, value in string.gmatch(os.getenv("VERINEL_CONTROLS") or "", "(%d+)=([-%d.]+)") do
	assert(ARDOUR.LuaAPI.set_processor_param(plugin, tonumber(index), tonumber(value)), "control " .. index)
end

Session:save_state("", false, false, false, false, false)
close_session()

-- Ardour's Lua interface has no call that sets the session range (the editor's import does), so it goes
-- into the saved session file: from 0 to the end, in Ardour's audio time ("a" and clock ticks, whose
-- number per sample the tone's region shows).
local path = dir .. "/" .. name .. ".ardour"
local file = assert(io.open(path, "r"))
local text = file:read("a")
file:close()
local toneTicks = tonumber(string.match(text, '<Region name="tone"[^>]- length="a(%d+)@'))
assert(toneTicks and toneTicks % toneSamples == 0, "no tone region in the saved session")
local range = string.format('<Locations><Location id="%d" name="session" start="a0" end="a%d" flags="IsSessionRange" '
	.. 'locked="0" timestamp="0" cue="0"/></Locations>', 900000, sessionEnd * (toneTicks // toneSamples))
local replaced, count = string.gsub(text, "<Locations/>", range)
assert(count == 1, "the saved session has locations already")
file = assert(io.open(path, "w"))
file:write(replaced)
file:close()
print("saved")
