// Builds the script libraries of the JavaScript runner: one standalone script per library that,
// run as a plain script, defines the library's global and, run as a CommonJS module, exports it.
//
//   node app.js [output folder]        (default: ./dist)
'use strict';

const path = require('path');
const fs = require('fs');
const esbuild = require('esbuild');

const out = path.resolve(process.argv[2] || path.join(__dirname, 'dist'));

// file, package entry, global name: the order is the order in which instances run them.
const bundles = [
  ['bcd.js', 'bcd', 'bcd'],
  ['buffer.js', 'buffer/index.js', 'Buffer'],
  ['lodash.js', 'lodash', 'lodash'],
  ['crypto-js.js', 'crypto-js', 'cryptoJs'],
  ['moment.js', 'moment', 'moment'],
  ['xml-js.js', 'xml-js', 'xmlJs'],
  ['formulajs.js', '@formulajs/formulajs', 'formulajsformulajs'],
  ['iconv-lite.js', 'iconv-lite', 'iconvLite'],
];

const shim = (name) => path.join(__dirname, 'shims', name);

fs.mkdirSync(out, { recursive: true });
for (const [file, entry, globalName] of bundles) {
  const result = esbuild.buildSync({
    stdin: {
      contents: `module.exports = require(${JSON.stringify(entry)});`,
      resolveDir: __dirname,
      sourcefile: file,
    },
    bundle: true,
    format: 'iife',
    globalName,
    platform: 'browser',
    target: 'es2020',
    charset: 'utf8',
    legalComments: 'inline',
    logLevel: 'warning',
    alias: {
      stream: shim('empty.js'),
      crypto: shim('empty.js'),
      // The library's own package path stays untouched for the buffer bundle itself.
      ...(globalName === 'Buffer' ? {} : { buffer: shim('buffer.js') }),
      string_decoder: path.join(__dirname, 'node_modules', 'string_decoder'),
    },
    footer: {
      js:
        `if (typeof module === "object" && module !== null && typeof module.exports === "object")` +
        ` module.exports = ${globalName};`,
    },
    write: false,
  });
  fs.writeFileSync(path.join(out, file), result.outputFiles[0].contents);
}
