// Page state stays global: inline handlers in the fragment call go(cur+1) and friends.
var cur = 0, total = 0, locked = false;

function go(n, instant) {
  if (n < 0 || n >= total || n === cur) return;
  if (!instant && locked) return;
  if (!instant) {
    locked = true;
    setTimeout(function () { locked = false; }, 150);
  }
  document.querySelectorAll('.slide').forEach(function (s, i) { s.classList.toggle('active', i === n); });
  document.querySelectorAll('.nav-dot').forEach(function (d, i) { d.classList.toggle('active', i === n); });
  var counter = document.querySelector('.page-num span');
  if (counter) counter.textContent = n + 1;
  cur = n;
}

document.addEventListener('keydown', function (e) {
  var target;
  switch (e.key) {
    case 'ArrowRight': case ' ': case 'PageDown': target = cur + 1; break;
    case 'ArrowLeft': case 'PageUp': target = cur - 1; break;
    case 'Home': target = 0; break;
    case 'End': target = total - 1; break;
    default: return;
  }
  e.preventDefault();
  go(target);
});

// Dots written into the fragment jump at once; the builder below replaces those inside navDots.
document.querySelectorAll('.nav-dot').forEach(function (d) {
  d.addEventListener('click', function () { go(parseInt(d.getAttribute('data-index'), 10), true); });
});

(function () {
  var startX = 0;
  document.addEventListener('touchstart', function (e) { startX = e.changedTouches[0].screenX; });
  document.addEventListener('touchend', function (e) {
    var dx = startX - e.changedTouches[0].screenX;
    if (dx > 50) go(cur + 1);
    else if (dx < -50) go(cur - 1);
  });
})();

(function () {
  var canvas = document.getElementById('particlesCanvas');
  if (!canvas || !canvas.getContext) return;
  var ctx = canvas.getContext('2d');
  function resize() { canvas.width = window.innerWidth; canvas.height = window.innerHeight; }
  resize();
  window.addEventListener('resize', resize);
  var particles = [];
  for (var i = 0; i < 80; i++) {
    particles.push({
      x: Math.random() * 2000,
      y: Math.random() * 2000,
      r: 0.5 + Math.random() * 2,
      vx: Math.random() * 0.4 - 0.2,
      vy: Math.random() * 0.4 - 0.2,
      o: 0.1 + Math.random() * 0.4
    });
  }
  function frame() {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    particles.forEach(function (p) {
      p.x += p.vx;
      p.y += p.vy;
      if (p.x < 0 || p.x > canvas.width || p.y < 0 || p.y > canvas.height) {
        p.x = Math.random() * canvas.width;
        p.y = Math.random() * canvas.height;
      }
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r, 0, Math.PI * 2);
      ctx.fillStyle = 'rgba(255,255,255,' + p.o + ')';
      ctx.fill();
    });
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
})();

total = document.querySelectorAll('.slide').length;
(function () {
  var counter = document.querySelector('.page-num span');
  if (counter) counter.textContent = '1';
})();
