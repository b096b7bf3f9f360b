(function () {
  var bar = document.getElementById('navDots');
  var slides = document.querySelectorAll('.slide');
  if (!bar || slides.length === 0) return;
  bar.innerHTML = '';
  slides.forEach(function (s, i) {
    var dot = document.createElement('div');
    dot.className = i === 0 ? 'nav-dot active' : 'nav-dot';
    dot.setAttribute('data-index', i);
    dot.addEventListener('click', function () { go(i); });
    bar.appendChild(dot);
  });
  var counter = document.querySelector('.page-num');
  if (counter) counter.innerHTML = '<span>1</span> / ' + slides.length;
})();
