// Type declarations of `import ... from 'vorlix/promises'`: the same as for require('vorlix/promises').
import * as promises from './promises.js';

export * from './promises.js';
export default promises;
