// For browsers too old to run the page's modules: one sentence instead of "Loading…".
(function () {
  var state = document.getElementById("state");
  var detail = document.getElementById("detail");
  if (state) state.textContent = "Can\u2019t play here";
  if (detail) {
    detail.textContent =
      "This browser is too old to play the room. Open the link in a current Chrome, Firefox, Edge or Safari.";
  }
})();
