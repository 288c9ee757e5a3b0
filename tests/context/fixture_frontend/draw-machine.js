window.draw = function () { return 7; };
