// qorNimbo.isSupported(feature, version): whether this client offers a feature at least
// in the given version.
(function (nimbo) {
  'use strict';
  var features = {sds: '1.0', titlebar: '1.0', batchdownload: '1.0', nimbokit: '1.0', capturescreen: '1.0', sync: '1.0'};
  Object.defineProperty(nimbo, 'isSupported', {
    value: function (feature, version) {
      if (typeof feature !== 'string') return false;
      var key = feature.toLowerCase();
      if (!Object.prototype.hasOwnProperty.call(features, key)) return false;
      return features[key] >= version;
    },
    writable: false,
    enumerable: true,
    configurable: false
  });
})(qorNimbo);
