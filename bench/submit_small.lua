-- wrk script: POST one small JSON report (about 1 KB of text, three data keys, no logs).
local text = string.rep("The app froze after tapping save. ", 30)
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"text":"' .. text .. '","app":"bench","version":"1.0.0","user_agent":"wrk",' ..
  '"data":{"device":"pixel 7","os":"android 14","locale":"en_GB"},"labels":["bench"]}'
