// Stands in for Node modules the engine has none of (stream, crypto); libraries probe them and
// fall back when the feature they look for is missing.
module.exports = {};
