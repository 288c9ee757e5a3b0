import './hostCore.js';
