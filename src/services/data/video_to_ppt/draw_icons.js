// The icon script is missing when the page is opened offline or its CDN is blocked.
if (typeof lucide !== 'undefined') lucide.createIcons({ attrs: { 'stroke-width': 1.5 } });
