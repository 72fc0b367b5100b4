#pragma once

// A remote of our own whose actions exercise the timer, data, utf8, buffer and socket modules
// and report through the log module.
const char* const kModulesRemoteScript = R"lua(
local timer, data, utf8, buffer, log = libs.timer, libs.data, libs.utf8, libs.buffer, libs.log

function actions.json(text)
    local doc = data.fromjson(text)
    doc.n = doc.n + 1
    log.info('json ' .. data.tojson(doc) .. ' ' .. data.digesthex('MD5', 'abc'):sub(1, 6))
end

function actions.text(s)
    local u = utf8.new(s)
    log.info('utf8 ' .. utf8.len(s) .. ' ' .. u:toupper() .. ' ' .. utf8.sub(s, 1, 2) .. ' ' .. utf8.join('-', utf8.split(s, 'l')))
end

function actions.bytes()
    local b = buffer.new('utf8', 'le')
    b:writeint16(258)
    b:writestring('h\195\169')
    log.info('buffer ' .. b:tohex() .. ' ' .. b:readint16() .. ' ' .. b:readstring())
end

function actions.later(ms)
    timer.timeout(function() log.info('timeout ' .. ms) end, ms)
end

function actions.tick()
    local ticks = 0
    local id
    id = timer.interval(function()
        ticks = ticks + 1
        log.info('tick ' .. ticks)
        if ticks == 3 then timer.cancel(id) end
    end, 10)
end

function actions.forever()
    timer.interval(function() log.info('forever') end, 5)
end

function actions.socket(port)
    local s = libs.socket.new()
    s:onconnect(function() log.info('socket connected') end)
    s:ondata(function(d) log.info('socket data ' .. d) s:write('pong:' .. d) end)
    s:onclose(function() log.info('socket closed') end)
    s:connect('127.0.0.1', tonumber(port))
    open_socket = s
end

function actions.bad()
    log.info('bad ' .. tostring(pcall(timer.interval, print, 0)) .. ' ' .. select(2, pcall(timer.schedule, print, 'hello')))
end
)lua";
