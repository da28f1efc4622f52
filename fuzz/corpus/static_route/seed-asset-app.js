GET
{root}app.js