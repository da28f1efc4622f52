GET
{root}leaflet/leaflet.js