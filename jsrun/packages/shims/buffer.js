// The Buffer of the engine instance when one is already defined there, so that buffers made by a
// library are of the class that scripts see; the packaged copy otherwise.
var g = typeof globalThis !== 'undefined' ? globalThis.Buffer : undefined;
if (g && typeof g.Buffer === 'function') {
  module.exports = g; // the buffer module's exports, while the libraries are being loaded
} else if (typeof g === 'function' && typeof g.isBuffer === 'function') {
  module.exports = { Buffer: g }; // the class itself, once the instance is set up
} else {
  module.exports = require('../node_modules/buffer/index.js');
}
