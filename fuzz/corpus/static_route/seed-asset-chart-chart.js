GET
{root}chart/chart.js