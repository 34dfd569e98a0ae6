#!/usr/bin/env python3
# Writes the answers of the AI printing corpus (NAME.json) into this
# directory. Their expected printed texts (NAME.out, or NAME.sha256 with the
# length for the large ones) were made by `make.sh` from the qel binary that
# printed them before the printer was rewritten, so any change shows.
import os

here = os.path.dirname(os.path.abspath(__file__))
answers = {}

answers["numbers"] = (
    '{"huge":1e400,"tiny":1e-400,"negHuge":-1E+400,"negZero":-0.0,"zero":-0,"plain":0,'
    '"long":123456789012345678901234567890,"longer":-1234567890123456789012345678901234567890.000100,'
    '"frac":1.10,"exp":1E+2,"small":0.000000001,"mixed":[1e400,-0,0.1e-5,2.50E-3,9007199254740993],'
    '"neg":-12,"max":1.7976931348623157e308,"beyond":1.7976931348623159e308}')
answers["scalar_number"] = " 1e400 \n"
answers["scalar_string"] = '"<tag> & \\u2028"'
answers["scalar_null"] = "null"
answers["scalar_true"] = "\ttrue\r\n"
answers["empties"] = ('{"o":{},"a":[],"n":[{},[],[[]],{"x":{}}],"s":"","":"empty key",'
                      '"e":{"":[]}}')
answers["empty_object"] = "{}"
answers["empty_array"] = " [ ] "
answers["only_secrets"] = '{"token":"t","apiKey":"k","credential":"c","credentials":{"a":1}}'
answers["secrets_nested"] = ('{"token":"dropped","data":{"token":"kept","apiKey":"kept"},'
                             '"list":[{"credentials":"kept"}],"Token":"other case kept","token ":"kept"}')
answers["duplicates"] = ('{"b":1,"a":{"y":1,"x":2,"y":3},"b":{"z":[1]},"a":{"k":"last"},"token":"x","token":"y",'
                         '"c":[{"d":1,"d":2}],"\\u0061":"escaped a is a too"}')
answers["sort_bytes"] = ('{"b":1,"B":2,"a":3,"A":4,"_":5,"aa":6,"a ":7,"\\u00e9":8,"e":9,"\\ud83d\\ude00":10,'
                         '"\\u007f":11,"1":12,"10":13,"9":14,"\\u0000":15,"\\u001f":16,"~":17}')
controls = "".join("\\u%04x" % c for c in range(0x20))
answers["escapes"] = (
    '{"controls":"' + controls + '","short":"\\" \\\\ \\/ \\b \\f \\n \\r \\t",'
    '"html":"\\u003c\\u003e\\u0026 <> & \\u003C\\u003E",'
    '"separators":"\\u2028 \\u2029 \u2028 \u2029","pairs":"\\ud83d\\ude00 \\uD834\\uDD1E \U0001F600",'
    '"latin":"\\u00e9 \u00e9 \\u0041\\u0042","bmp":"\\uffff \\ufffd \\u0800 \\u07ff",'
    '"del":"\\u007f \x7f","key\\nwith\\tescapes":"v","<key>&":"html key"}')
answers["whitespace"] = ' \n\t{ "b" : [ 1 , 2 ,\n3 ] , "a" :\r\n{ } } \n'
# The shape of bench/ai_print.sh, a few records.
records = []
for i in range(40):
    records.append('{"id":"req_%d","status":"succeeded","credits":12345678901234567890123,"price":1.10,'
                   '"latencyMs":%d,"output":{"text":"Result <b>%d</b> & more \\u00e9","scores":[0.50,1e-7,-0.000120,3],'
                   '"done":true,"next":null},"model":"vendor/model-v1"}' % (i, i % 997, i))
answers["records"] = '{"object":"list","data":[' + ",".join(records) + '],"total":100000000000000000000000000001.000}'
# Nesting at the parser's limit of 10000 open containers.
answers["deep_arrays"] = "[" * 10000 + "]" * 10000
answers["deep_mixed"] = '{"a":[' * 2000 + '1.0' + ']}' * 2000
answers["deep_objects"] = '{"k":' * 9998 + '{"z":-0,"a":[]}' + '}' * 9998
# Long strings, printed in pieces: cut points fall inside multi-byte
# characters and between the bytes of escapes.
unit = "ab\u00e9\u20ac\U0001F600<&>\\n\\u00e9\\ud83d\\ude00\u2028\\\""
answers["long_strings"] = '{"long":"' + unit * 1200 + '","b":"' + "\u20ac" * 22000 + '"}'
# Many members and elements, so that the text goes out in many pieces.
answers["wide"] = ('{' + ",".join('"m%05d":[%d,"v%d",{"z":%d.50,"a":null}]' % (i * 7919 % 2000, i, i, i)
                                  for i in range(2000)) + '}')

for name, text in answers.items():
    with open(os.path.join(here, name + ".json"), "w", encoding="utf-8", newline="") as f:
        f.write(text)
